// A program the admin-prompt trap tests run: it sets one registry value through the platform
// layer, as any program on the machine would, and says "ok" or the error.
//   reg_writer <key> <value name> <text>
#include <iostream>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cout << "usage: reg_writer <key> <value name> <text>" << std::endl;
    return 2;
  }
  auto s = veq::platform::RegSetValue(argv[1], veq::platform::RegValue::String(argv[2], argv[3]));
  std::cout << (s ? std::string("ok") : s.error().message()) << std::endl;
  return s ? 0 : 1;
}
