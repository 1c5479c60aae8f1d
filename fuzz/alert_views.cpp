// A stored alert drawn as the list row and the full detail: nothing may crash, and nothing but the
// drawing's own colour sequences and line breaks may reach the terminal as a control byte.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alerts/alerts.h"
#include "fuzz/machine.h"
#include "ui/alertview.h"
#include "ui/style.h"

namespace {

void check(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '\x1b') {
      // ESC [ digits and semicolons m: a colour, nothing else.
      std::size_t j = i + 1;
      if (j >= text.size() || text[j] != '[') std::abort();
      for (++j; j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'); ++j) {
      }
      if (j >= text.size() || text[j] != 'm') std::abort();
      i = j;
      continue;
    }
    if ((ch < 0x20 && ch != '\n') || ch == 0x7F) std::abort();
    // No C1 controls, direction overrides or line separators as UTF-8.
    if (ch == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) std::abort();
    if (ch == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto c = static_cast<unsigned char>(text[i + 2]);
      if (c == 0xA8 || c == 0xA9 || (c >= 0xAA && c <= 0xAE)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  auto a = alerts::Decode(fuzz::Text(data, size));
  if (!a) return 0;
  ui::SetProfile({ui::ColorDepth::kTrue, true});
  for (int width : {40, 80, 200}) {
    check(ui::AlertTable({*a}, width));
    check(ui::alertDetail(*a, width));
  }
  return 0;
}
