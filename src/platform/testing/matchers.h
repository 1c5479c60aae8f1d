// gmock matchers for Result and Error. A failed check prints the error's message, with the context
// its wrappers added, and its code, so a test needs no `<< r.error().message()` of its own.
//   ASSERT_THAT(LoadConfig(), IsOk());
//   EXPECT_THAT(OpenSettings(), HasCode(codes::kAccessDenied, "settings file"));
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/error.h"

namespace veq {
namespace testing {

// An error's code as a person reads it: Win32 numbers in decimal, the system's sentinels and the
// other kinds in hex with their kind.
inline std::string CodeText(CodeKind kind, std::uint32_t code) {
  switch (kind) {
    case CodeKind::kNtStatus: return fmt::format("NTSTATUS {:#010x}", code);
    case CodeKind::kHResult: return fmt::format("HRESULT {:#010x}", code);
    case CodeKind::kWin32: break;
  }
  if (code >= 0xE0000000) return fmt::format("{:#010x}", code);
  return fmt::format("{}", code);
}

}  // namespace testing

// gtest prints an Error and a Result through these (found by argument lookup).
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "error \"" << e.message() << "\"";
  if (e.code() != codes::kNone || e.kind() != CodeKind::kWin32) *os << " (code " << testing::CodeText(e.kind(), e.code()) << ")";
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r) return PrintTo(r.error(), os);
  *os << "ok";
  if constexpr (!std::is_void_v<T>) *os << ": " << ::testing::PrintToString(*r);
}

namespace testing {
namespace detail {

// The error a checked value carries: the Error itself, or a failed result's; null after a success.
inline const Error* ErrorIn(const Error& e) { return &e; }
template <class T>
const Error* ErrorIn(const std::expected<T, Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* /*listener*/) const {
    return ErrorIn(r) == nullptr;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

inline std::pair<CodeKind, std::uint32_t> KindAndNumber(ErrorCode c) { return {CodeKind::kWin32, c}; }
inline std::pair<CodeKind, std::uint32_t> KindAndNumber(NtStatus s) { return {CodeKind::kNtStatus, s.value}; }
inline std::pair<CodeKind, std::uint32_t> KindAndNumber(HResult h) { return {CodeKind::kHResult, h.value}; }

template <class Code>
class HasCodeMatcher {
 public:
  HasCodeMatcher(Code code, std::optional<std::string> words) : code_(code), words_(std::move(words)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    const Error* e = ErrorIn(r);
    if (e == nullptr) return false;
    if (!Is(*e, code_)) {
      *listener << "whose code differs";
      return false;
    }
    if (words_ && e->message().find(*words_) == std::string::npos) {
      *listener << "whose message lacks the words";
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const {
    auto [kind, number] = KindAndNumber(code_);
    *os << "fails with code " << CodeText(kind, number);
    if (words_) *os << " and a message containing \"" << *words_ << "\"";
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not ";
    DescribeTo(os);
  }

 private:
  Code code_;
  std::optional<std::string> words_;
};

}  // namespace detail

// Matches a Result (or Status) that holds a value.
inline auto IsOk() { return ::testing::MakePolymorphicMatcher(detail::IsOkMatcher{}); }

// Matches a failed Result, or an Error, whose code is `code` (by Is(), so also after wrapping) and,
// when `words` are given, whose message contains them.
inline auto HasCode(ErrorCode code, std::optional<std::string> words = std::nullopt) {
  return ::testing::MakePolymorphicMatcher(detail::HasCodeMatcher<ErrorCode>(code, std::move(words)));
}
inline auto HasCode(NtStatus status, std::optional<std::string> words = std::nullopt) {
  return ::testing::MakePolymorphicMatcher(detail::HasCodeMatcher<NtStatus>(status, std::move(words)));
}
inline auto HasCode(HResult hr, std::optional<std::string> words = std::nullopt) {
  return ::testing::MakePolymorphicMatcher(detail::HasCodeMatcher<HResult>(hr, std::move(words)));
}

}  // namespace testing
}  // namespace veq
