// A program whose heap holds given bytes where the memory check finds them only if it reads
// across its 1 MiB steps: 10 bytes before a step boundary of their memory region.
//   mem_holder <hex>   the bytes in hexadecimal (so that no plain copy sits in its arguments);
//                      says "ready" and waits for its input to end
// Built without sanitizers: their shadow memory would fill the check's 1 GiB before the heap.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mem_holder <hex>" << std::endl;
    return 2;
  }
  const std::string hex = argv[1];
  constexpr std::uintptr_t kStep = 1024 * 1024;
  // A large block gets anonymous memory of its own; /proc/self/maps says where its region begins.
  auto block = std::make_unique<char[]>(4 * kStep);
  const auto at = reinterpret_cast<std::uintptr_t>(block.get());
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::uintptr_t base = 0;
  while (std::getline(maps, line)) {
    const auto dash = line.find('-');
    const std::uintptr_t lo = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uintptr_t hi = std::stoull(line.substr(dash + 1), nullptr, 16);
    if (lo <= at && at < hi) base = lo;
  }
  if (!base) return 1;
  const std::uintptr_t boundary = base + ((at + 64 - base) / kStep + 1) * kStep;
  char* dst = block.get() + (boundary - 10 - at);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) *dst++ = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::cout << "ready" << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
