// Fuzz target: a chat client's start-up file as a stealer may leave it, judged with the person's
// mod file; the first byte picks whether the bytes also get a byte-order mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clientfix/clientfix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) bytes = "\xEF\xBB\xBF" + bytes;
  static const std::vector<std::string> mods{R"(C:\Users\a\AppData\Roaming\BetterDiscord\data\betterdiscord.asar)"};
  auto j = veq::clientfix::JudgeFor(bytes, mods);
  if (j.Links.size() > 5) std::abort();
  if (j.Kind != "injected" && !j.Links.empty()) std::abort();
  veq::alerts::ClientFix f;
  f.Found = j.Kind;
  f.Links = j.Links;
  f.Loads = j.Loads;
  (void)veq::clientfix::Line(f);
  return 0;
}
