// Fuzz target: settings typed on standard input (the phone channel, the canary address), read
// strictly; whatever is refused, the reader neither crashes nor echoes what it last read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/phone_cmds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  veq::config::PhoneSetting phone;
  if (veq::cli::detail::decodeStdinJSON(text, phone)) {
    (void)phone.Only();
    (void)phone.Check(true);
    (void)phone.Describe();
  }
  veq::cli::detail::CanaryAddress canary;
  (void)veq::cli::detail::decodeStdinJSON(text, canary);
  return 0;
}
