// Small string helpers. Case folding here is ASCII-only unless a name says otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veq::str {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Unicode simple case folding of every character (CaseFolding.txt statuses C and S): one code
// point for one, so "ß" stays "ß". The folded text can differ in length from the original (the
// Kelvin sign folds to "k"): don't carry byte offsets from one to the other.
std::string FoldCase(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view s, std::string_view part);

// White space is Unicode White_Space (ASCII blanks, NBSP, the general-punctuation spaces, ...).
std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits on runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

bool IsDigits(std::string_view s);
bool IsHex(std::string_view s);
std::string HexEncode(std::string_view bytes);
// Text for an XML element's content or an attribute value: & < > " ' as entities.
std::string XmlEscape(std::string_view s);

}  // namespace veq::str
