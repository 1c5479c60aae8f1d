// What the update host sends: the signed envelope, the manifest inside it, the checksum list
// and its signature text, and the release notes as they are cleaned for showing.
#include <string>

#include "update/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq::update;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)OpenManifest(text);
  if (auto m = decodeManifest(text)) {
    (void)m->check("stable");
    (void)m->check("beta");
  }
  if (auto digest = lookup(text, "veq_v1.2.3_windows_amd64.exe")) {
    if (digest->size() != 64) std::abort();  // only a full-length digest is ever named
  }
  (void)VerifySignature(text, text);
  (void)cleanNotes(text);
  (void)ParseVersion(text);
  return 0;
}
