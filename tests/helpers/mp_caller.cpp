// A program the tamper watch tests run: it calls a method of Defender's preference class through
// the platform layer, as any program on the machine may, and says "ok" or the error. With "stay"
// it then lives on, making the same call again for each line read, until its input ends.
//   mp_caller <method> <parameter> <value> [stay]   (value: true, false, #<byte>, or one text)
#include <iostream>
#include <string>

#include "platform/wmi.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "stay")) {
    std::cout << "usage: mp_caller <method> <parameter> <value> [stay]" << std::endl;
    return 2;
  }
  veq::platform::WmiParam p;
  p.Name = argv[2];
  std::string v = argv[3];
  if (v == "true" || v == "false") {
    p.Vt = veq::platform::kVtBool;
    p.Bool = v == "true";
  } else if (v.starts_with("#")) {
    p.Vt = veq::platform::kVtUI1;
    p.Byte = static_cast<std::uint8_t>(std::stoi(v.substr(1)));
  } else {
    p.Vt = veq::platform::kVtBstrArray;
    p.Strings = {v};
  }
  auto call = [&] {
    auto r = veq::platform::WmiExecMethod("ROOT\\Microsoft\\Windows\\Defender", "MSFT_MpPreference", argv[1], {p});
    std::cout << (r ? std::string("ok") : r.error().message()) << std::endl;
    return r.has_value();
  };
  bool ok = call();
  if (argc == 5)
    for (std::string line; std::getline(std::cin, line);) ok = call();
  return ok ? 0 : 1;
}
