// The update package's inner steps, shared by its files and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "update/update.h"

namespace veq::update {

inline constexpr std::size_t kManifestCap = 65536;
inline constexpr std::size_t kListCap = 1 << 20;
inline constexpr std::size_t kProgramCap = 200u << 20;
inline constexpr std::size_t kNotesMax = 4000;
inline constexpr std::string_view kPoolsName = "miner-pools.txt";

bool plainNumber(std::string_view text);

// The manifest document inside the signed envelope.
struct Manifest {
  std::string Kind;
  long long Schema = 0;
  std::string Channel;
  std::string Version;
  Time Published;
  std::string Notes;
  std::map<std::string, std::string> Lists;
  Status check(std::string_view channel) const;
};

std::string UpdateHost();
// "https://<update host>".
std::string BaseURL();
// The address is https on the update host itself: no user, no port.
bool onSite(std::string_view url);
// Fetches an address on the update host: at most two redirects on it, at most cap bytes.
Result<std::string> get(const Context& ctx, std::string_view url, std::size_t cap, const Progress& progress = {});
// The failed download's error: "<path>: HTTP <code>", kFileNotFound for 403 and 404.
Error httpError(std::string_view path, int code);

Result<Manifest> OpenManifest(std::string_view bytes);
// The manifest document once its signature is verified.
Result<Manifest> decodeManifest(std::string_view verified);
Result<Release> ReadManifest(std::string_view bytes, std::string_view channel);
// None when the site has no manifest for the channel.
Result<std::optional<Release>> manifest(const Context& ctx, std::string_view channel);
std::string cleanNotes(std::string_view text);

std::vector<std::string> TrustedKeys();
Status VerifySignature(std::string_view message, std::string_view signature);

// The release's checksum list, its signature verified, with the signature's text.
struct SignedList {
  std::string Sums;
  std::string Sig;
};
Result<SignedList> signedList(const Context& ctx, const Release& r);
Result<std::string> signedSums(const Context& ctx, const Release& r);
Result<std::string> lookup(std::string_view sums, std::string_view name);
Result<std::string> fetchListed(const Context& ctx, const Release& r, std::string_view sums, std::string_view name,
                                std::size_t cap, const Progress& progress = {});
bool hashIs(std::string_view bytes, std::string_view expected);

Status writeFile(std::string_view path, std::string_view bytes, bool program = false);
// "<dir>\\<name>".
std::string joinPath(std::string_view dir, std::string_view name);

// ---- the companion app ----

// The running version's checksum list names no app: the keeper stops for good.
inline constexpr std::string_view kNoApp = "the release has no app for this PC";
bool noAppInRelease(const Error& e);
bool fileExists(std::string_view path);
// One pass of the keeper: true when it installed the app.
Result<bool> ensureApp(const Context& ctx, std::string_view version, std::string_view folder);
// 1 h, doubled for each failure in a row beyond the first, at most 24 h.
std::chrono::nanoseconds keepAppWait(int failures);
// Copies the installed app to the backup (an old backup deleted first); true when there was one.
Result<bool> backupApp(std::string_view backup);
// Puts the backed-up app back, or moves aside an app the failed update brought.
Status restoreApp(std::string_view backup, bool hadApp);

}  // namespace veq::update
