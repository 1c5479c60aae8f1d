// A registry hive file of the machine model, read through the registry functions (and written
// back once by a change).
#include <string>

#include "fuzz/machine.h"
#include "platform/registry.h"

namespace {
using namespace veq;

void walk(const std::string& key, int depth, int& budget) {
  if (depth > 8 || --budget < 0) return;
  (void)platform::RegValues(key);
  (void)platform::RegGetValue(key, "");
  auto subs = platform::RegSubkeys(key);
  if (!subs) return;
  for (const auto& s : *subs) walk(key + "\\" + s, depth + 1, budget);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::UseTempMachine();
  const std::string host = platform::MachineRoot() + "/registry/HKLM.json";
  // A new file each time, as the model's own writes make it.
  fuzz::Put(platform::WinPathOf(host + ".new"), fuzz::Text(data, size));
  if (!platform::Rename(platform::WinPathOf(host + ".new"), platform::WinPathOf(host))) std::abort();
  int budget = 200;
  walk("HKLM", 0, budget);
  (void)platform::RegSetValue("HKLM\\SOFTWARE\\Fuzz", platform::RegValue::Dword("n", 1));
  (void)platform::RegGetSecurity("HKLM\\SOFTWARE");
  return 0;
}
