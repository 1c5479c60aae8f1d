// What a benchmark reads of a running process: its CPU time so far.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace veq::bench {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The CPU time (user + system, every thread) a process has used so far, in seconds.
inline std::optional<double> CpuSeconds(std::uint32_t pid) {
  constexpr double kTicksPerSecond = 100;  // /proc reports CPU time in USER_HZ, fixed at 100
  std::string text = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');  // the program name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // state is field 3; utime and stime 14 and 15
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  if (!in) return std::nullopt;
  return (utime + stime) / kTicksPerSecond;
}

}  // namespace veq::bench
