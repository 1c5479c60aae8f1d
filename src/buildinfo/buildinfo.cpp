/*
 * Builds the settings from constants linked into the program and, where test overrides are
 * compiled in, lays a JSON file over them by the key names in VisitFields. Each call starts
 * afresh, so a changed file counts from the next call.
 */
#include "buildinfo/buildinfo.h"

#include "base/jsonx.h"
#include "buildinfo/internal.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veq::buildinfo {

template <class V>
void VisitFields(V& v, Settings& r) {
  v("version", r.Version);
  v("updateHost", r.UpdateHost);
  v("releaseKeys", r.ReleaseKeys);
  v("revokedKeys", r.RevokedKeys);
  v("appDigests", r.AppDigests);
  v("poolsDigest", r.PoolsDigest);
  v("publisher", r.Publisher);
  v("aboutUrl", r.AboutURL);
  v("updateCaFile", r.UpdateCAFile);
  v("updateConnectTo", r.UpdateConnectTo);
  v("updateFirstCheck", r.UpdateFirstCheck);
}

Settings Current() {
  using namespace detail;
  // Filled by position, so the order must stay that of the struct.
  Settings s{kVersion, kUpdateHost, kReleaseKeys, kRevokedKeys, kAppDigests, kPoolsDigest, kPublisher, kAboutURL,
             "", "", ""};
  if (s.AppDigests.empty() && *kBuiltAppDigest) s.AppDigests = std::string("amd64:") + kBuiltAppDigest;
  if (!kTestOverrides) return s;
  // Keys present in the file replace the built-in values; a damaged file changes nothing.
  if (auto text = platform::ReadFile(platform::WinPathOf(platform::MachineRoot() + "/test/build-settings.json"))) {
    // Decoded into a copy, since a failure midway could leave members already overwritten.
    Settings read = s;
    if (jsonx::Unmarshal(*text, read)) s = read;
  }
  return s;
}

}  // namespace veq::buildinfo
