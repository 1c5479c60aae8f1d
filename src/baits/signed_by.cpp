#include "baits/catalog.h"
#include "provenance/provenance.h"

namespace veq::baits {

bool signedBy(std::string_view path, std::string_view signer) {
  provenance::Result r = provenance::Verify(path);
  if (!r.Valid) return false;
  if (signer.empty()) return true;
  // The owner's name must begin the signer's name as whole words ("Google" in "Google LLC", not
  // in "Googlers Inc"): a look-alike publisher can't pass for the owner.
  return provenance::SignerIs(r.Signer, signer);
}

}  // namespace veq::baits
