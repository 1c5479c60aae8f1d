// Archive bytes from anywhere: recognised and listed as a ZIP directory, a tar and a gzip-compressed
// tar, each within its budget and never outside the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autopsy/internal.h"

using namespace veq::autopsy::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)archiveKindOf(bytes);
  {
    known k;
    memReader r(bytes);
    (void)k.listZip(r, static_cast<std::int64_t>(size));
  }
  {
    known k;
    memReader r(bytes);
    (void)k.listTar(r, false);
  }
  {
    known k;
    memReader r(bytes);
    (void)k.listTar(r, true);
  }
  memReader entries(bytes);
  for (int i = 0; i < 8 && readZipDirEntry(entries); ++i) {
  }
  return 0;
}
