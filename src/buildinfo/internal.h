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
// The digest of the app program built beside this program: empty unless the program was linked
// with the definition its build made from that app (a weak symbol, so the others stay empty).
extern const char* const kBuiltAppDigest;

}  // namespace veq::buildinfo::detail
