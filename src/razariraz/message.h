// The small DNS message layer of the filter: the one question of a query, answers built from the
// query's own bytes, error answers, and the UDP size cut. No general message library.
//
//   auto q = razariraz::ParseQuestion(msg);
//   if (!q) return razariraz::refuseWith(msg, razariraz::kFormErr);
//   std::string answer = razariraz::reply(msg, razariraz::kNoError, {}, 60, *q);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veq::razariraz {

using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline constexpr int kNoError = 0, kFormErr = 1, kServFail = 2, kNXDomain = 3, kNotImp = 4, kRefused = 5;
inline constexpr std::uint16_t kTypeA = 1, kTypeSOA = 6, kTypeAAAA = 28, kTypeHTTPS = 65, kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1, kClassCH = 3;

// The single question of a query.
struct Question {
  std::uint16_t ID = 0;
  std::uint16_t Type = 0;
  std::uint16_t Class = 0;
  std::size_t End = 0;  // offset just past the question's class
  bool RD = false;
  bool EDNS = false;  // the query carries an additional record (ARCOUNT above 0)

  // Labels joined by '.', A-Z lowered, no trailing dot; "" for the root.
  std::string_view Name() const { return {name_.data(), nameLen_}; }

 private:
  friend std::optional<Question> ParseQuestion(Bytes msg);
  std::array<char, 256> name_{};
  std::size_t nameLen_ = 0;
};

// The question of a query: none when the message is short, an answer, another opcode, not one
// question, or its name is compressed, longer than 254 characters or cut off.
std::optional<Question> ParseQuestion(Bytes msg);

// An answer to the query: same id, the question as sent, QR and RA set, RD copied. With 4 or 16
// bytes of data one A or AAAA record; without data and rcode 0 or 3 an SOA authority record;
// otherwise header and question only. `out` is overwritten (its storage is reused).
void reply(std::string& out, Bytes query, int rcode, Bytes data, std::uint32_t ttl, const Question& q);
std::string reply(Bytes query, int rcode, Bytes data, std::uint32_t ttl, const Question& q);

// The error answer to a message; none when it must not be answered (short, or itself an answer).
// Another opcode than QUERY gets NOTIMP; a query whose question can't be read gets 12 bytes.
std::optional<std::string> refuseWith(Bytes query, int rcode);

// The question of an upstream answer.
std::optional<Question> parseReplyQuestion(Bytes answer);
// The answer is to the same name, type and class.
bool sameQuestion(Bytes answer, const Question& q);
// The answer cut for UDP: the question kept, TC set, no records.
std::string truncate(Bytes answer);
// At least a header, with additional records (the UDP size rule lets those answers go whole).
bool hasEDNS(Bytes query);

}  // namespace veq::razariraz
