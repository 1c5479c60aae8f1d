/*
 * Converts between text and values for Base64 and Windows command lines, and reads hexadecimal
 * digits and IP addresses. The functions keep no state between calls. The IPv6 reader hands a
 * dotted tail to the IPv4 reader, and both leave digit and range checks to ParseNumber. A command
 * line is cut by two different rules: programEnd finds the end of the program name, and
 * NextCommandArg reads one argument after it and returns the remaining text, which the caller
 * feeds back in for the next.
 */
#include "base/codec.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace veq::codec {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && blankOrTab(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Form form) {
  // OpenSSL takes an int length: feed it whole groups of three a piece.
  constexpr std::size_t kChunk = 3 * 4096;
  std::string out;
  // Each started group of three bytes becomes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The extra byte holds the NUL that EVP_EncodeBlock writes after its output; the count it
  // returns leaves that NUL out.
  unsigned char buf[kChunk / 3 * 4 + 1];
  // As kChunk is a multiple of three, only the last part can produce padding, and the joined
  // pieces equal one encoding of the whole input.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::string_view part = bytes.substr(at, kChunk);
    int n = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  if (form == Base64Form::kStd) return out;
  while (!out.empty() && out.back() == '=') out.pop_back();
  if (form == Base64Form::kURLRaw) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in, Base64Form form) {
  auto bad = [](std::size_t at) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", at), codes::kInvalidData));
  };
  const bool padded = form == Base64Form::kStd;
  std::string_view alphabet = form == Base64Form::kURLRaw ? kURLAlphabet : kStdAlphabet;
  if (padded && in.size() % 4 != 0) return bad(in.size() - in.size() % 4);
  // One leftover character carries only six bits, too few for a byte, so an unpadded length of
  // 4n+1 cannot be valid.
  if (!padded && in.size() % 4 == 1) return bad(in.size() - 1);
  std::size_t body = in.size();
  // Padding is at most two "=" closing the last group; any other "=" is a bad byte.
  while (padded && body > 0 && in.size() - body < 2 && in[body - 1] == '=') --body;
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    auto v = alphabet.find(in[i]);
    if (v == std::string_view::npos) return bad(i);
    // Old bits may run off the top of acc, since only the lowest `bits` of them are still owed to
    // the output. For "Zg==" the values 25 and 32 give 25 * 64 + 32 = 1632 with 12 bits held; 1632
    // >> 4 is 102, the letter f.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

std::optional<int> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // its third part, "1.2.3.4." at its fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    // The eight-bit unsigned type makes ParseNumber refuse 256 and above, and a sign too.
    auto v = ParseNumber<std::uint8_t>(part);
    if (!v) return std::nullopt;
    out[i] = *v;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  // Groups before and after an optional "::"; only the last group may be an IPv4 address.
  auto parseGroups = [](std::string_view part, std::vector<std::uint16_t>& groups, bool lastPart) {
    // An empty side is valid next to "::". An empty address without "::" still fails the count of
    // eight groups below.
    if (part.empty()) return true;
    while (true) {
      auto colon = part.find(':');
      std::string_view f = part.substr(0, colon);
      if (colon == std::string_view::npos && lastPart && f.find('.') != std::string_view::npos) {
        auto v4 = ParseIPv4(f);
        if (!v4) return false;
        groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        return true;
      }
      if (f.empty() || f.size() > 4) return false;
      auto v = ParseNumber<std::uint16_t>(f, 16);
      if (!v || groups.size() >= 8) return false;
      groups.push_back(*v);
      if (colon == std::string_view::npos) return true;
      part = part.substr(colon + 1);
    }
  };
  std::vector<std::uint16_t> head, tail;
  auto dbl = s.find("::");
  if (dbl != std::string_view::npos) {
    // Searching from dbl + 1 also finds an overlapping pair, so ":::" is refused.
    if (s.find("::", dbl + 1) != std::string_view::npos) return std::nullopt;
    if (!parseGroups(s.substr(0, dbl), head, false) || !parseGroups(s.substr(dbl + 2), tail, true))
      return std::nullopt;
    // The "::" must stand for at least one group, which leaves room for seven written ones.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else if (!parseGroups(s, head, true) || head.size() != 8) {
    return std::nullopt;
  }
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
  }
  return out;
}

std::optional<CommandArg> NextCommandArg(std::string_view text) {
  std::string_view s = skipBlanks(text);
  if (s.empty()) return std::nullopt;
  std::string out;
  bool quoted = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!quoted && blankOrTab(c)) break;
    // The whole run of backslashes is counted before anything is written, because its meaning
    // depends on whether a quote follows it.
    if (c == '\\') {
      std::size_t run = 0;
      while (i + run < s.size() && s[i + run] == '\\') ++run;
      if (i + run < s.size() && s[i + run] == '"') {
        out.append(run / 2, '\\');
        i += run;
        if (run % 2 == 1) {
          out.push_back('"');
          ++i;
        }
        // an even run leaves the quote to act as a quote
      } else {
        out.append(run, '\\');
        i += run;
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
        out.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  // The rest starts at the blank that ended the argument and is a view into the caller's text, so
  // it must not outlive that text.
  return CommandArg{std::move(out), s.substr(i)};
}

namespace {

// Where the program name of a command line ends (after its closing quote, if any).
std::size_t programEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (s.front() == '"') {
    auto close = s.find('"', 1);
    return close == std::string_view::npos ? s.size() : close + 1;
  }
  // Without a blank the search gives npos, the largest size, and min turns it into the end of the
  // text.
  return std::min(s.find_first_of(" \t"), s.size());
}

}  // namespace

std::string_view CommandLineArgs(std::string_view commandLine) {
  std::string_view s = skipBlanks(commandLine);
  return skipBlanks(s.substr(programEnd(s)));
}

std::vector<std::string> SplitCommandArgs(std::string_view text, std::size_t most) {
  std::vector<std::string> out;
  while (out.size() < most) {
    auto a = NextCommandArg(text);
    // An empty value is a real argument written as ""; only a missing one ends the loop.
    if (!a) break;
    out.push_back(std::move(a->value));
    text = a->rest;
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::string_view s = skipBlanks(commandLine);
  if (s.empty()) return {};
  std::size_t end = programEnd(s);
  std::string_view program = s.substr(0, end);
  // The quotes are removed by hand, since NextCommandArg would take the backslash in "C:\dir\" as
  // escaping the closing quote.
  if (program.starts_with('"')) {
    program.remove_prefix(1);
    if (program.ends_with('"')) program.remove_suffix(1);
  }
  std::vector<std::string> out{std::string(program)};
  for (auto& a : SplitCommandArgs(s.substr(end))) out.push_back(std::move(a));
  return out;
}

std::string QuoteCommandArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out = wrap ? "\"" : "";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more escapes the quote, so one
    // backslash and a quote come out as three backslashes and a quote.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // When wrapped, trailing backslashes stand right before the closing quote and would otherwise
  // escape it.
  out.append(wrap ? slashes * 2 : slashes, '\\');
  if (wrap) out += '"';
  return out;
}

}  // namespace veq::codec
