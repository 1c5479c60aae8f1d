// The values CMake writes into this build (values.cpp, made from values.cpp.in).
#pragma once

namespace veq::buildinfo::detail {

extern const char* const kVersion;
extern const char* const kUpdateHost;
extern const char* const kReleaseKeys;
extern const char* const kRevokedKeys;
extern const char* const kAppDigests;
extern const char* const kPoolsDigest;
extern const char* const kPublisher;
extern const char* const kAboutURL;
// Builds with tests read <machine root>/test/build-settings.json over the values.
extern const bool kTestOverrides;

}  // namespace veq::buildinfo::detail
