#include "logx/logx.h"

#include <cstdio>

#include "base/timex.h"
#include "platform/fs.h"

namespace veq::logx {

std::shared_ptr<Logger> New(std::string path, bool echo) {
  return std::make_shared<Logger>(Logger::Token{}, std::move(path), echo);
}

void Logger::Print(std::string_view message) {
  // The line is built before the lock, so stamps of lines written at once may come out of order.
  std::string line = FormatLogStamp(Now());
  line += ' ';
  line += message;
  line += '\n';

  std::lock_guard lock(mu);
  if (echo) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (auto info = platform::Stat(path); info && static_cast<std::int64_t>(info->size) > max) {
    std::string old = path + ".1";
    // A failed turn-over only lets the log grow; logging never fails its caller.
    (void)platform::RemoveFile(old);
    (void)platform::Rename(path, old);
  }
  // Open-for-append creates the file with ordinary attributes; a failed open drops the line.
  (void)platform::AppendFile(path, line);
}

LogFunc Logger::Func() {
  return [self = shared_from_this()](std::string_view message) { self->Print(message); };
}

}  // namespace veq::logx
