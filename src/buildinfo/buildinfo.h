// What this build was made with: the version text, the update host, the release public keys and
// the digests of the companion app and the miner-pool list that belong to the release. Set from
// CMake cache variables (VEQ_VERSION_TEXT, VEQ_UPDATE_HOST, VEQ_RELEASE_KEYS, VEQ_REVOKED_KEYS, VEQ_APP_DIGESTS,
// VEQ_POOLS_DIGEST, VEQ_PUBLISHER, VEQ_ABOUT_URL); a build with tests also takes the keys of
// <machine root>/test/build-settings.json over them, so that tests can act as a release. A build
// without app digests vouches for the app program built beside it, when it was linked with one.
//   if (buildinfo::Current().AppDigests.empty()) ...
#pragma once

#include <string>

namespace veq::buildinfo {

struct Settings {
  std::string Version;      // a release tag such as "v0.12.3"; "dev" for a development build
  std::string UpdateHost;   // host name of the update server
  // The release public keys, Ed25519 in standard base64, "," between them: the primary key first,
  // then the further ones.
  std::string ReleaseKeys;
  std::string RevokedKeys;  // release keys no longer trusted, the same form
  std::string AppDigests;   // the companion app's digests: "amd64:<64 hex>,arm64:<64 hex>"
  std::string PoolsDigest;  // SHA-256 of the miner-pool list, hexadecimal
  std::string Publisher;    // the maker's name as Installed apps shows it
  std::string AboutURL;     // the project's public page
  // Test builds only, from the test file: a PEM bundle the update host's certificate is checked
  // against, and a curl connect-to entry ("host:443:127.0.0.1:port") that reaches a loopback host.
  std::string UpdateCAFile;
  std::string UpdateConnectTo;
  // Test builds only, from the test file: seconds from the service's start to its first update
  // check, in place of the usual 5 to 20 minutes; empty for the usual.
  std::string UpdateFirstCheck;
};

Settings Current();

}  // namespace veq::buildinfo
