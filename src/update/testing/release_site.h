// A release site for tests: three release keys handed to the build's settings, an HTTPS server
// that stands in for the update host on port 443, and helpers that sign manifests and checksum
// lists the way a release is published.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/ed25519.h"
#include "platform/testing/https_server.h"
#include "update/update.h"

namespace veq::update::testing {

inline constexpr std::string_view kHost = "updates.veq.test";

std::string B64(std::string_view bytes);

// The three trusted keys, and one the build does not know.
struct Keys {
  Ed25519KeyPair Trusted[3];
  Ed25519KeyPair Unknown;
  Keys();
};

// Writes <machine root>/test/build-settings.json: the update host, the keys given (public,
// base64, "," between them) and the revoked ones.
void WriteSettings(const std::string& machineRoot, const std::string& releaseKeys, const std::string& revoked = {});
// All three trusted keys, none revoked.
void WriteSettings(const std::string& machineRoot, const Keys& keys);

class Site;
// Adds to the settings file the site's certificate authority and its loopback address, so that a
// separate veq process reaches the site too.
void WriteReachable(const std::string& machineRoot, Site& site);

// Sets further keys of the settings file (such as "version" or "updateFirstCheck"), keeping the
// others.
void WriteBuildKeys(const std::string& machineRoot, const std::map<std::string, std::string>& keys);

// The manifest document as a release publishes it.
std::string ManifestJSON(std::string_view channel, std::string_view version,
                         const std::map<std::string, std::string>& lists, std::string_view notes = {});
// The signed envelope of a manifest document.
std::string Envelope(std::string_view manifest, const Ed25519KeyPair& key);
// "<digest>  <name>" lines.
std::string SumsText(const std::map<std::string, std::string>& files);
// The signature file's text.
std::string SigText(std::string_view sums, const Ed25519KeyPair& key);

class Site {
 public:
  Site();
  ~Site();
  ::veq::testing::HttpsServer& server() { return *server_; }
  bool ok() const { return server_->ok(); }

  // Serves the release's files, its checksum list signed by the key and the channel manifest
  // naming the list's digest. Returns the checksum list.
  std::string Publish(std::string_view channel, std::string_view tag, const std::map<std::string, std::string>& files,
                      const Ed25519KeyPair& key);
  // Serves the files with their checksum list and signature, and no manifest.
  std::string PublishFiles(std::string_view tag, const std::map<std::string, std::string>& files,
                           const Ed25519KeyPair& key);
  void Serve(const std::string& path, std::string body, int status = 200);

 private:
  std::unique_ptr<::veq::testing::HttpsServer> server_;
  platform::HttpTrust saved_;
};

}  // namespace veq::update::testing
