// Formatting helpers on top of {fmt} for the system's texts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace veq {

// The "%q" form: double quotes, with backslash escapes for quotes, backslashes, control and
// non-printable characters and invalid UTF-8 bytes (\a \b \f \n \r \t \v, \xNN, \uNNNN, \UNNNNNNNN).
std::string Quote(std::string_view s);

// Durations as the system writes them: "1.5s", "250ms", "2m0s", "1h2m3s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace veq
