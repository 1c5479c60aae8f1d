// A Zone.Identifier stream.
#include "fuzz/machine.h"
#include "origin/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  // The path and file name stay fixed, so the stream's text is what varies between runs.
  auto o = origin::FromZone("C:\\Users\\alex\\Downloads\\setup.exe", fuzz::Text(data, size));
  (void)origin::Line(o, "setup.exe");
  return 0;
}
