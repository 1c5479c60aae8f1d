/*
 * Turns the text of a downloaded file's zone stream into an Origin, and an Origin into words and
 * JSON. FromZone bounds the input and hands it to parseZone, which goes through the key=value
 * lines, filters each address with clean and useful, and decides by the zone only at the end. The
 * free Where and Line let callers pass an empty optional. Writing and reading JSON both go through
 * visitOrigin, so the two forms can't drift apart.
 */
#include "origin/origin.h"

#include <cstdlib>

#include "base/codec.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "base/utf.h"

namespace veq::origin {
namespace {

constexpr std::size_t kMaxStream = 8192;
constexpr std::size_t kMaxValue = 400;

// Trims, drops Latin-1 control characters and U+FFFD (invalid bytes included), and cuts long
// values at 400 bytes on a character boundary with an ellipsis.
std::string clean(std::string_view v) {
  v = str::TrimSpace(v);
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    auto d = utf::DecodeRune(v, i);
    bool drop = d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F) || d.rune == utf::kReplacement;
    if (!drop) out.append(v.substr(i, d.size));
    i += d.size;
  }
  if (out.size() > kMaxValue) {
    // out[cut] is the first byte to go. While it is a UTF-8 continuation byte the cut would split
    // a character, so it moves back: with a two-byte character at 399 and 400, the cut goes to
    // 399. The ellipsis adds three bytes, so a result can be 403 long.
    std::size_t cut = kMaxValue;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

bool useful(const std::string& v) {
  return !v.empty() && !str::EqualFold(v, "about:internet") && !str::EqualFold(v, "about:blank");
}

// A decimal integer; anything that is not a number counts as 0.
long long zoneNumber(std::string_view v) {
  v = str::TrimSpace(v);
  // strtoll also took a leading "+"
  if (v.starts_with('+') && !v.starts_with("+-")) v.remove_prefix(1);
  return codec::ParseNumber<long long>(v).value_or(0);
}

std::string lastElement(std::string_view p) {
  auto pos = p.find_last_of("\\/");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

}  // namespace

std::optional<Origin> parseZone(std::string_view file, std::string_view text) {
  Origin o;
  o.File = std::string(file);
  // Stays -1 when there is no ZoneId line, which the check below refuses like a local zone.
  long long zone = -1;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (const auto& raw : str::Split(text, "\n")) {
    std::string_view line = str::TrimSpace(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = str::ToLower(str::TrimSpace(line.substr(0, eq)));
    std::string_view value = line.substr(eq + 1);
    if (key == "zoneid") {
      zone = zoneNumber(value);
    } else if (key == "hosturl") {
      // A placeholder or empty value leaves an earlier address in place, so the last useful one
      // wins.
      if (auto c = clean(value); useful(c)) o.URL = std::move(c);
    } else if (key == "referrerurl") {
      if (auto c = clean(value); useful(c)) o.Referrer = std::move(c);
    }
  }
  // Checked after the loop because ZoneId may follow the addresses, and a later ZoneId replaces an
  // earlier one.
  if (zone < 3) return std::nullopt;
  return o;
}

std::optional<Origin> FromZone(std::string_view file, std::string_view stream) {
  if (stream.empty()) return std::nullopt;
  return parseZone(file, stream.substr(0, kMaxStream));
}

std::string Origin::Where() const {
  if (!URL.empty()) return URL;
  if (!Referrer.empty()) return Referrer;
  if (!Via.empty()) return "the internet, by " + Via;
  return "the internet";
}

std::string Origin::Line(std::string_view program) const {
  std::string line = "Downloaded from: " + Where();
  // Whole paths are compared as text, ignoring case only; another spelling of the same path gets
  // the name added.
  if (!str::EqualFold(File, program)) line += " (" + lastElement(File) + ")";
  return line;
}

std::string Where(const std::optional<Origin>& o) { return o ? o->Where() : std::string(); }
std::string Line(const std::optional<Origin>& o, std::string_view program) {
  return o ? o->Line(program) : std::string();
}

// V is a jsonx Writer or Reader. The Reader fills the fields, so the Origin is not const here and
// JsonWrite has to cast.
template <class V>
void visitOrigin(V& v, Origin& o) {
  v("file", o.File);
  v("url", o.URL, jsonx::kOmitEmpty);
  v("referrer", o.Referrer, jsonx::kOmitEmpty);
  v("via", o.Via, jsonx::kOmitEmpty);
}

void JsonWrite(nlohmann::ordered_json& out, const Origin& o) {
  out = nlohmann::ordered_json::object();
  jsonx::Writer w(out);
  visitOrigin(w, const_cast<Origin&>(o));
}

Status JsonRead(const nlohmann::json& in, Origin& o) {
  // A JSON null succeeds and leaves o as it was.
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail(jsonx::TypeError(in, "object"));
  jsonx::Reader r(in);
  visitOrigin(r, o);
  return r.status();
}

bool JsonEmpty(const Origin& o) { return o.File.empty() && o.URL.empty() && o.Referrer.empty() && o.Via.empty(); }

}  // namespace veq::origin
