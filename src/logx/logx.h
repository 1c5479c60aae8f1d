// The service log: one time-stamped line per entry, appended to a file that is moved aside to
// "<path>.1" once it grows past 5 MiB.
//   auto log = logx::New(paths::LogFile(), foreground);
//   log->Printf("state lock held {} by {}", FormatDuration(d), where);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veq::logx {

// The logging function other packages take: one ready-made message per call.
using LogFunc = std::function<void(std::string_view message)>;

inline constexpr std::int64_t kMaxSize = 5 * 1024 * 1024;

class Logger : public std::enable_shared_from_this<Logger> {
  struct Token {};

 public:
  Logger(Token, std::string path, bool echo) : path(std::move(path)), echo(echo) {}

  // Formats the message ({fmt} syntax) and writes one line. Never fails: a line that can't be
  // written is lost. Arguments are printed as text, so a "%" or "{" inside them is harmless.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes one line with the message as it is.
  void Print(std::string_view message);
  // Print bound to this logger, for packages that log through a function; it keeps the logger.
  LogFunc Func();

  const std::string& Path() const { return path; }
  std::int64_t Max() const { return max; }

 private:
  friend std::shared_ptr<Logger> New(std::string path, bool echo);
  std::mutex mu;
  std::string path;
  std::int64_t max = kMaxSize;
  bool echo = false;
};

// A logger on `path` with a 5 MiB cap. Touches no file.
std::shared_ptr<Logger> New(std::string path, bool echo);

}  // namespace veq::logx
