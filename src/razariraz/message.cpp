/*
 * Reads DNS messages at fixed byte offsets and builds answers by appending bytes to a string.
 * ParseQuestion does the one bounded walk over a name; refuseWith, sameQuestion and truncate rest
 * on it, the last two through a copy of the answer. The Question it yields carries End, by which
 * reply and truncate copy the question bytes without walking them again, so it must come from the
 * very message being copied. Nothing is kept between calls.
 */
#include "razariraz/message.h"

#include <algorithm>

namespace veq::razariraz {
namespace {

// All but kRA are masks for header byte 2; kRA belongs to byte 3, so it can equal kQR.
constexpr std::uint8_t kQR = 0x80, kOpcode = 0x78, kTC = 0x02, kRD = 0x01, kRA = 0x80;

std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
void set16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v & 0xff);
}

}  // namespace

std::optional<Question> ParseQuestion(Bytes msg) {
  // The size test comes first because the reads after it need the 12 header bytes; offset 4 holds
  // the question count.
  if (msg.size() < 12 || (msg[2] & kQR) || (msg[2] & kOpcode) != 0 || be16(msg, 4) != 1) return std::nullopt;
  Question q;
  q.ID = be16(msg, 0);
  q.RD = (msg[2] & kRD) != 0;
  q.EDNS = be16(msg, 10) > 0;
  std::size_t at = 12;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    std::size_t l = msg[at];
    if (l == 0) break;
    if (l >= 64) return std::nullopt;  // a compression pointer or an extended label type
    if (at + 1 + l > msg.size()) return std::nullopt;
    // The extra 1 is the dot. Labels of 63, 63 and 63 make 191 characters; one of 62 more gives
    // 191 + 62 + 1 = 254 and passes, one of 63 gives 255 and is refused. This also keeps the
    // writes below inside the 256 chars of name_.
    if (q.nameLen_ + l + 1 > 254) return std::nullopt;
    if (q.nameLen_ > 0) q.name_[q.nameLen_++] = '.';
    for (std::size_t i = 0; i < l; ++i) {
      char c = static_cast<char>(msg[at + 1 + i]);
      q.name_[q.nameLen_++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    at += 1 + l;
  }
  // Here `at` is on the zero byte that ends the name: 1 byte for it, 2 for the type, 2 for the
  // class.
  if (at + 5 > msg.size()) return std::nullopt;
  q.Type = be16(msg, at + 1);
  q.Class = be16(msg, at + 3);
  q.End = at + 5;
  return q;
}

void reply(std::string& out, Bytes query, int rcode, Bytes data, std::uint32_t ttl, const Question& q) {
  out.clear();
  out.push_back(static_cast<char>(query[0]));
  out.push_back(static_cast<char>(query[1]));
  out.push_back(static_cast<char>(kQR | (q.RD ? kRD : 0)));
  out.push_back(static_cast<char>(kRA | (rcode & 0x0f)));
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // The question starts at offset 12 again, so the name pointer 0xC00C below (0xC000 + 12) leads
  // to it.
  out.append(reinterpret_cast<const char*>(query.data()) + 12, q.End - 12);
  // The length of data picks the record type, whatever type was asked.
  if (data.size() == 4 || data.size() == 16) {
    set16(out, 6, 1);
    put16(out, 0xC00C);
    put16(out, data.size() == 16 ? kTypeAAAA : kTypeA);
    put16(out, kClassIN);
    put32(out, ttl);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
  } else if (rcode == kNoError || rcode == kNXDomain) {
    set16(out, 8, 1);
    put16(out, 0xC00C);
    put16(out, kTypeSOA);
    put16(out, kClassIN);
    put32(out, ttl);
    // Two names of 5 bytes and five 32-bit numbers: 5 + 5 + 20 = 30.
    put16(out, 30);
    static constexpr char veq[] = {3, 'v', 'e', 'q', 0};
    out.append(veq, sizeof veq);  // MNAME
    out.append(veq, sizeof veq);  // RNAME
    put32(out, 1);                // SERIAL
    put32(out, 3600);             // REFRESH
    put32(out, 600);              // RETRY
    put32(out, 86400);            // EXPIRE
    put32(out, ttl);              // MINIMUM
  }
}

std::string reply(Bytes query, int rcode, Bytes data, std::uint32_t ttl, const Question& q) {
  std::string out;
  reply(out, query, rcode, data, ttl, q);
  return out;
}

std::optional<std::string> refuseWith(Bytes query, int rcode) {
  if (query.size() < 12 || (query[2] & kQR)) return std::nullopt;
  if ((query[2] & kOpcode) != 0) rcode = kNotImp;
  if (auto q = ParseQuestion(query)) return reply(query, rcode, {}, 0, *q);
  std::string out(reinterpret_cast<const char*>(query.data()), 12);
  // 0x79 keeps the opcode and RD and drops AA and TC: opcode 2 with RD is 0x11 and becomes 0x91.
  out[2] = static_cast<char>((query[2] & 0x79) | kQR);
  out[3] = static_cast<char>(rcode);
  std::fill(out.begin() + 4, out.end(), '\0');
  return out;
}

std::optional<Question> parseReplyQuestion(Bytes answer) {
  if (answer.size() < 12 || !(answer[2] & kQR)) return std::nullopt;
  // Most answers are longer than a small copy; the question is read from a copy either way, with
  // the header's QR and opcode cleared so that the query reader takes it.
  std::array<std::uint8_t, 32> small;
  std::string big;
  std::uint8_t* copy;
  if (answer.size() <= small.size()) {
    copy = small.data();
  } else {
    big.assign(reinterpret_cast<const char*>(answer.data()), answer.size());
    copy = reinterpret_cast<std::uint8_t*>(big.data());
  }
  if (answer.size() <= small.size()) std::copy(answer.begin(), answer.end(), copy);
  // The length and offsets stay those of the answer, so the End found in the copy holds for the
  // answer too.
  copy[2] &= static_cast<std::uint8_t>(~(kQR | kOpcode));
  return ParseQuestion(Bytes(copy, answer.size()));
}

bool sameQuestion(Bytes answer, const Question& q) {
  auto a = parseReplyQuestion(answer);
  return a && a->Name() == q.Name() && a->Type == q.Type && a->Class == q.Class;
}

std::string truncate(Bytes answer) {
  if (auto q = parseReplyQuestion(answer)) {
    std::string out(reinterpret_cast<const char*>(answer.data()), q->End);
    out[2] = static_cast<char>(out[2] | kTC);
    // Clears the three record counts at offsets 6 to 11; the question count before them stays 1.
    std::fill(out.begin() + 6, out.begin() + 12, '\0');
    return out;
  }
  std::string out(reinterpret_cast<const char*>(answer.data()), std::min<std::size_t>(answer.size(), 12));
  // Pads an answer shorter than a header, so the writes below stay in range.
  out.resize(12, '\0');
  out[2] = static_cast<char>(out[2] | kTC);
  std::fill(out.begin() + 4, out.end(), '\0');
  return out;
}

bool hasEDNS(Bytes query) { return query.size() >= 12 && be16(query, 10) != 0; }

}  // namespace veq::razariraz
