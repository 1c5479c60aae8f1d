// A stored alert record, and its autopsy rendered for the terminal.
#include <cstdint>

#include "alerts/alerts.h"
#include "autopsy/report.h"
#include "fuzz/machine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto a = alerts::Decode(fuzz::Text(data, size));
  // What was read must write back as a record that reads again.
  if (a && !alerts::Decode(alerts::Encode(*a))) std::abort();
  if (!a) return 0;
  // No line of the printout may carry a control character to the terminal.
  for (const auto& s : autopsy::Render(*a)) {
    if (s.Lines.empty()) std::abort();
    for (const auto& l : s.Lines)
      for (unsigned char ch : l)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7F) std::abort();
  }
  (void)autopsy::MarshalIOC(autopsy::MakeIOC(*a, "C:\\Users\\ann"));
  return 0;
}
