/*
 * Builds signed releases in memory and serves them from a local HTTPS server, with a JSON settings
 * file carrying the host and keys. File digests form a checksum list, the list is signed, and its
 * own digest goes into a manifest that is signed in turn, so a single key vouches for the chain.
 * While a Site lives, the shared Operations() trust points this process at its server;
 * WriteReachable puts the same two values into the settings file. WriteSettings replaces that file
 * whole, so it has to run before WriteBuildKeys or WriteReachable.
 */
#include "update/testing/release_site.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/sha256.h"

namespace veq::update::testing {

std::string B64(std::string_view bytes) { return codec::Base64Encode(bytes); }

Keys::Keys() {
  for (auto& k : Trusted) k = Ed25519Generate();
  Unknown = Ed25519Generate();
}

void WriteSettings(const std::string& machineRoot, const std::string& releaseKeys, const std::string& revoked) {
  std::filesystem::create_directories(machineRoot + "/test");
  nlohmann::json j = {{"updateHost", std::string(kHost)}, {"releaseKeys", releaseKeys}, {"revokedKeys", revoked}};
  std::ofstream(machineRoot + "/test/build-settings.json") << j.dump();
}

void WriteSettings(const std::string& machineRoot, const Keys& keys) {
  // Base64 has no comma, so the joined list splits back cleanly. The Unknown key is left out,
  // which leaves its signatures without a listed key.
  WriteSettings(machineRoot, B64(keys.Trusted[0].Public) + "," + B64(keys.Trusted[1].Public) + "," +
                                 B64(keys.Trusted[2].Public));
}

void WriteBuildKeys(const std::string& machineRoot, const std::map<std::string, std::string>& keys) {
  const std::string file = machineRoot + "/test/build-settings.json";
  nlohmann::json j;
  {
    // The inner scope closes the reader before the same file is opened for writing below.
    std::ifstream in(file);
    j = nlohmann::json::parse(in, nullptr, false);
  }
  // A missing or malformed file gives a discarded value instead of an exception; that, or JSON
  // that is no object, starts over as an empty object.
  if (!j.is_object()) j = nlohmann::json::object();
  for (const auto& [key, value] : keys) j[key] = value;
  std::filesystem::create_directories(machineRoot + "/test");
  std::ofstream(file) << j.dump();
}

void WriteReachable(const std::string& machineRoot, Site& site) {
  WriteBuildKeys(machineRoot,
                 {{"updateCaFile", site.server().Trust().CAFile},
                  {"updateConnectTo", std::string(kHost) + ":443:127.0.0.1:" + std::to_string(site.server().port())}});
}

std::string ManifestJSON(std::string_view channel, std::string_view version,
                         const std::map<std::string, std::string>& lists, std::string_view notes) {
  nlohmann::ordered_json j = {{"kind", "veq-update-manifest"},
                              {"schema", 1},
                              {"channel", channel},
                              {"version", version},
                              {"published", "2026-12-01T10:00:00Z"}};
  if (!notes.empty()) j["notes"] = notes;
  j["lists"] = lists;
  return j.dump();
}

std::string Envelope(std::string_view manifest, const Ed25519KeyPair& key) {
  // The signature covers the raw manifest bytes, not their base64 form, so a reader has to decode
  // before verifying.
  nlohmann::ordered_json j = {{"manifest", B64(manifest)}, {"signature", B64(Ed25519Sign(key.Private, manifest))}};
  return j.dump();
}

std::string SumsText(const std::map<std::string, std::string>& files) {
  std::string out;
  // The map iterates in name order, so equal input gives identical bytes and therefore the same
  // digest.
  for (const auto& [name, bytes] : files) out += Sha256Hex(bytes) + "  " + name + "\n";
  return out;
}

std::string SigText(std::string_view sums, const Ed25519KeyPair& key) {
  return B64(Ed25519Sign(key.Private, sums)) + "\n";
}

Site::Site() : server_(std::make_unique<::veq::testing::HttpsServer>(std::string(kHost))) {
  // Saved before the lines below change it. Sites whose lifetimes overlap must end in reverse
  // order, or a stale trust is restored.
  saved_ = Operations().Trust;
  auto& ops = Operations();
  ops.Trust.CAFile = server_->Trust().CAFile;
  ops.Trust.ConnectTo = {std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server_->port())};
}

Site::~Site() { Operations().Trust = saved_; }

void Site::Serve(const std::string& path, std::string body, int status) {
  // The handler owns the body, so it can answer after the caller's string is gone.
  server_->Handle("GET", path, [body = std::move(body), status](const auto&) {
    return ::veq::testing::HttpsServer::Answer(status, body, "application/octet-stream");
  });
}

std::string Site::PublishFiles(std::string_view tag, const std::map<std::string, std::string>& files,
                               const Ed25519KeyPair& key) {
  std::string sums = SumsText(files);
  std::string base = "/releases/" + std::string(tag) + "/";
  for (const auto& [name, bytes] : files) Serve(base + name, bytes);
  Serve(base + "SHA256SUMS.txt", sums);
  Serve(base + "SHA256SUMS.txt.sig", SigText(sums, key));
  return sums;
}

std::string Site::Publish(std::string_view channel, std::string_view tag,
                          const std::map<std::string, std::string>& files, const Ed25519KeyPair& key) {
  std::string sums = PublishFiles(tag, files, key);
  Serve("/" + std::string(channel) + "/latest.json",
        Envelope(ManifestJSON(channel, tag, {{"SHA256SUMS.txt", Sha256Hex(sums)}}), key));
  return sums;
}

}  // namespace veq::update::testing
