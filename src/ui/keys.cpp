/*
 * Turns the raw bytes of a terminal into Key values: a name such as "up" or "ctrl+c", and the text
 * where the key types something. Feed joins new bytes to the unfinished tail of the last call,
 * then has parseOne read one item at a time off the front. Pastes and terminal strings can be of
 * any length, so they are modes, pasting_ and skipping_, which feedPaste and skipString work
 * through byte by byte across calls. Flush ends whatever is still open, and Waiting tells whether
 * a sequence is.
 */
#include "ui/keys.h"

#include <utf8proc.h>

#include <array>
#include <optional>

#include "base/strings.h"

namespace veq::ui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxCsi = 64;  // parameter and intermediate bytes; more is garbage

enum class Kind { kKey, kDrop, kMore, kPasteStart, kStringStart };

// len is how many bytes Feed takes off the front. It is 0 only for kMore, so every other result
// moves Feed's loop on.
struct Parsed {
  Kind kind = Kind::kDrop;
  std::size_t len = 0;
  Key key{};
};

Parsed key(std::size_t len, std::string name, std::string text = "") {
  return {Kind::kKey, len, Key{std::move(name), std::move(text)}};
}
Parsed drop(std::size_t len) { return {Kind::kDrop, len, {}}; }
Parsed more() { return {Kind::kMore, 0, {}}; }

// "ctrl+alt+shift+" from the xterm modifier parameter (1 + bits: shift 1, alt 2, ctrl 4).
std::string modifiers(int param) {
  // 6 is bits 5, so "ctrl+shift+". An empty field arrives as -1 and, like 1, means no modifier.
  if (param < 2) return "";
  const int bits = param - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// The sequences with a final letter: CSI [1;mod] X and SS3 X.
std::optional<std::string_view> letterKey(char final) {
  switch (final) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return std::nullopt;
  }
}

// CSI n ~
std::optional<std::string_view> tildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
    default: return std::nullopt;
  }
}

// The numbers of "1;5": empty fields are -1; anything else than digits and ';' gives nullopt.
std::optional<std::vector<int>> numbers(std::string_view params) {
  std::vector<int> out;
  for (const auto& part : str::Split(params, ";")) {
    if (part.empty()) {
      out.push_back(-1);
      continue;
    }
    // At most five digits keep std::stoi within int, so it can't throw.
    if (!str::IsDigits(part) || part.size() > 5) return std::nullopt;
    out.push_back(std::stoi(part));
  }
  return out;
}

Parsed parseCsi(std::string_view b) {
  std::size_t j = 2;
  while (j < b.size() && b[j] >= 0x30 && b[j] <= 0x3F && j - 2 < kMaxCsi) j++;
  const std::size_t paramsEnd = j;
  while (j < b.size() && b[j] >= 0x20 && b[j] <= 0x2F && j - 2 < kMaxCsi) j++;
  // Tested before the wait for more bytes, so a sequence that never ends is given up at the limit
  // and not held in buf_ for ever.
  if (j - 2 >= kMaxCsi) return drop(j);
  if (j >= b.size()) return more();
  const char final = b[j];
  const std::size_t len = j + 1;
  if (final < 0x40 || final > 0x7E) return drop(j);  // broken off: the stray byte is read anew
  std::string_view params = b.substr(2, paramsEnd - 2);
  if (paramsEnd != j) return drop(len);  // intermediates: nothing a key sends
  if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?'))
    return drop(len);  // reports and private sequences
  auto nums = numbers(params);
  if (!nums) return drop(len);
  // "1;5" before an A gives mod 5, hence "ctrl+up".
  const int mod = nums->size() >= 2 ? (*nums)[1] : 1;
  if (final == '~') {
    if (nums->empty()) return drop(len);
    if ((*nums)[0] == 200) return {Kind::kPasteStart, len, {}};
    if (auto k = tildeKey((*nums)[0])) return key(len, modifiers(mod) + std::string(*k));
    return drop(len);
  }
  if (final == 'Z') return key(len, "shift+tab");
  if (auto k = letterKey(final)) {
    if (!nums->empty() && (*nums)[0] > 1) return drop(len);  // CSI 6 R and the like: reports
    return key(len, modifiers(mod) + std::string(*k));
  }
  return drop(len);
}

// A character at b[0] (not ESC): a control key, a printable one, or a UTF-8 sequence.
Parsed parseChar(std::string_view b) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c == '\r') return key(1, "enter");
  if (c == '\t') return key(1, "tab");
  if (c == 0x7F) return key(1, "backspace");
  if (c == 0) return key(1, "ctrl+@");
  // Byte 3 is 'a' + 2, "ctrl+c"; a line feed, 10, comes out as "ctrl+j", not "enter".
  if (c < 0x1B) return key(1, std::string("ctrl+") + static_cast<char>('a' + c - 1));
  if (c >= 0x1C && c < 0x20) {
    static constexpr std::array<std::string_view, 4> kRest{"ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_"};
    return key(1, std::string(kRest[c - 0x1C]));
  }
  if (c == ' ') return key(1, "space", " ");
  if (c < 0x80) return key(1, std::string(1, static_cast<char>(c)), std::string(1, static_cast<char>(c)));
  // 0 marks a byte that can't begin a UTF-8 sequence, such as a stray continuation byte or 0xC0.
  std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (need == 0) return drop(1);
  for (std::size_t k = 1; k < need; k++) {
    if (k >= b.size()) return more();
    // Only the lead byte goes: the byte that broke the sequence may be a key itself and is read
    // next.
    if ((static_cast<unsigned char>(b[k]) & 0xC0) != 0x80) return drop(1);
  }
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data()), static_cast<utf8proc_ssize_t>(need), &cp);
  // The bit patterns fit by now, but surrogates and overlong forms such as E0 80 80 are refused
  // here.
  if (n != static_cast<utf8proc_ssize_t>(need) || cp < 0) return drop(1);
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC) return drop(need);  // C1 controls
  std::string text(b.substr(0, need));
  return key(need, text, text);
}

Parsed parseOne(std::string_view b) {
  if (b[0] != kEsc) return parseChar(b);
  // A lone ESC may be the Esc key or the start of a sequence; it is held until the next bytes or
  // Flush decide.
  if (b.size() < 2) return more();
  switch (b[1]) {
    case '[': return parseCsi(b);
    case 'O': {
      if (b.size() < 3) return more();
      if (auto k = letterKey(b[2])) return key(3, std::string(*k));
      return drop(3);
    }
    case ']': case 'P': case 'X': case '^': case '_': return {Kind::kStringStart, 2, {}};
    case kEsc: return key(1, "esc");  // the second ESC starts what follows
    default: break;
  }
  // ESC before a character means alt: ESC x gives "alt+x" with the text "x". ESC and byte 1 give
  // "alt+ctrl+a", the reverse of the order modifiers() uses.
  Parsed inner = parseChar(b.substr(1));
  if (inner.kind == Kind::kMore) return more();
  if (inner.kind != Kind::kKey) return drop(1 + inner.len);
  return key(1 + inner.len, "alt+" + inner.key.name, inner.key.text);
}

}  // namespace

void KeyDecoder::feedPaste(std::string_view& v, std::vector<Key>& out) {
  auto append = [this](std::string_view s) {
    // Once paste_ holds kMaxPaste bytes the rest is dropped, while the end marker is still looked
    // for.
    paste_.append(s.substr(0, kMaxPaste - std::min(kMaxPaste, paste_.size())));
  };
  while (!v.empty()) {
    const char c = v[0];
    v.remove_prefix(1);
    if (c == kPasteEnd[endMatched_]) {
      if (++endMatched_ == kPasteEnd.size()) {
        out.push_back({"paste", std::move(paste_)});
        paste_.clear();
        pasting_ = false;
        endMatched_ = 0;
        return;
      }
      continue;
    }
    // The bytes held back as a possible end marker were pasted text: after ESC [ 2 x, the first
    // three are appended, then x. ESC stands only at the marker's start, so a new match can begin
    // only at c itself.
    if (endMatched_ > 0) {
      append(kPasteEnd.substr(0, endMatched_));
      endMatched_ = c == kPasteEnd[0] ? 1 : 0;
      if (endMatched_) continue;
    }
    append(std::string_view(&c, 1));
  }
}

void KeyDecoder::skipString(std::string_view& v) {
  while (!v.empty()) {
    const char c = v[0];
    v.remove_prefix(1);
    if ((c == '\a' && stringBel_) || (c == '\\' && stringEsc_)) {
      skipping_ = false;
      return;
    }
    stringEsc_ = c == kEsc;
  }
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  std::vector<Key> out;
  std::string in = std::move(buf_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buf_.clear();
  in.append(bytes);
  std::string_view v = in;
  while (!v.empty()) {
    if (pasting_) {
      feedPaste(v, out);
      continue;
    }
    if (skipping_) {
      skipString(v);
      continue;
    }
    Parsed p = parseOne(v);
    if (p.kind == Kind::kMore) {
      // Copied, because v points into in, which ends with this call. The item is parsed again from
      // its first byte next time.
      buf_ = std::string(v);
      break;
    }
    if (p.kind == Kind::kStringStart) {
      skipping_ = true;
      // Has to be read before the prefix is removed below.
      stringBel_ = v[1] == ']';
      stringEsc_ = false;
    }
    v.remove_prefix(p.len);
    if (p.kind == Kind::kKey) out.push_back(std::move(p.key));
    if (p.kind == Kind::kPasteStart) {
      pasting_ = true;
      paste_.clear();
      endMatched_ = 0;
    }
  }
  return out;
}

// Only a lone ESC becomes a key. Half a sequence or character is discarded, and so is an
// unfinished paste with its text.
std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  if (!pasting_ && !skipping_ && buf_ == "\x1b") out.push_back({"esc", ""});
  buf_.clear();
  pasting_ = skipping_ = false;
  paste_.clear();
  endMatched_ = 0;
  return out;
}

// False during a paste, so a caller that flushes only when this is true doesn't cut a slow paste
// short.
bool KeyDecoder::Waiting() const { return !pasting_ && (skipping_ || !buf_.empty()); }

}  // namespace veq::ui
