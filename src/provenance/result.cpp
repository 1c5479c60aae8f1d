#include <algorithm>
#include <array>

#include "base/jsonx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "provenance/provenance.h"

namespace veq::provenance {
namespace {

constexpr std::string_view kNotChecked = "not checked: ";

// The publisher names on Microsoft's own signing certificates. Names that Microsoft puts on code
// of other makers (hardware compatibility, third-party components) are not Microsoft's own.
constexpr std::array<std::string_view, 3> kMicrosoftPublishers = {
    "Microsoft Corporation",
    "Microsoft Windows",
    "Microsoft Windows Publisher",
};

template <class V>
void visitResult(V& v, Result& r) {
  v("signed", r.Signed);
  v("valid", r.Valid);
  v("signer", r.Signer, jsonx::kOmitEmpty);
  v("catalog", r.Catalog, jsonx::kOmitEmpty);
  v("id", r.ID, jsonx::kOmitEmpty);
  v("error", r.Error, jsonx::kOmitEmpty);
  v("unknown", r.Unknown, jsonx::kOmitEmpty);
  v("unchecked", r.Unchecked, jsonx::kOmitEmpty);
}

bool isAlnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Outside ASCII, printable characters count as letters unless they are spaces or punctuation
  // of the general punctuation, Latin-1 symbol and ideographic space ranges.
  if (!utf::IsPrint(c) || utf::IsFormat(c)) return false;
  return !((c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) || c == 0x3000);
}

}  // namespace

std::string Result::String() const {
  if (Valid) return "signed by " + Signer + (Catalog ? " (catalog)" : "");
  if (Signed) return "INVALID signature (" + Error + ")";
  if (Unknown) {
    std::string_view reason = Error;
    if (reason.starts_with(kNotChecked)) reason.remove_prefix(kNotChecked.size());
    return "signature not checked (" + std::string(reason) + ")";
  }
  if (std::string_view(Error).starts_with(kNotChecked))
    return "taken as unsigned: VEQ couldn't check it (" + Error.substr(kNotChecked.size()) + ")";
  return "unsigned";
}

bool Result::NotItsDoing() const { return Unchecked == "busy" || Unchecked == "slow" || Unchecked == "error"; }

void JsonWrite(nlohmann::ordered_json& out, const Result& r) {
  out = nlohmann::ordered_json::object();
  jsonx::Writer w(out);
  visitResult(w, const_cast<Result&>(r));
}

Status JsonRead(const nlohmann::json& in, Result& r) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail(jsonx::TypeError(in, "object"));
  jsonx::Reader rd(in);
  visitResult(rd, r);
  return rd.status();
}

bool JsonEmpty(const Result& r) { return r == Result{}; }

bool SignerIs(std::string_view signer, std::string_view owner) {
  if (owner.empty()) return false;
  // The prefix matched ignoring case; find where it ends in the signer's own bytes.
  std::string foldedOwner = str::FoldCase(owner);
  std::size_t i = 0;
  std::string acc;
  while (i < signer.size() && acc.size() < foldedOwner.size()) {
    auto d = utf::DecodeRune(signer, i);
    std::string one;
    utf::AppendRune(one, d.rune);
    acc += str::FoldCase(one);
    i += d.size;
  }
  if (acc != foldedOwner) return false;
  if (i >= signer.size()) return true;
  return !isAlnum(utf::DecodeRune(signer, i).rune);
}

std::span<const std::string_view> MicrosoftPublishers() { return kMicrosoftPublishers; }

bool IsMicrosoftPublisher(std::string_view signer) {
  return std::find(kMicrosoftPublishers.begin(), kMicrosoftPublishers.end(), signer) != kMicrosoftPublishers.end();
}

bool SignedByMicrosoft(const Result& r) { return r.Valid && IsMicrosoftPublisher(r.Signer); }

}  // namespace veq::provenance
