// Looks at files that a suspicious program may control: never through a link, never waiting on
// another program, never recalling a cloud file, never on another computer, bounded in size and
// time. Refusals are fixed plain-English reasons (skip texts) that callers show and store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/ntfile.h"
#include "provenance/provenance.h"

namespace veq::safefile {

// ---- skip texts (exact; other subsystems store and compare them) ----
inline constexpr std::string_view kNotDriveLetter = "not on a drive letter, so VEQ didn't look at it";
inline constexpr std::string_view kRemoteText = "on another computer (or not a plain file): VEQ didn't look at it";
inline constexpr std::string_view kStreamText = "a hidden part (a stream) of another file, so VEQ didn't look at it";
inline constexpr std::string_view kLinkText = "it's reached through a link, so VEQ didn't follow it";
inline constexpr std::string_view kHeldText = "another program is holding it, so VEQ didn't wait for it";
inline constexpr std::string_view kUnsupportedText = "VEQ can't look at it safely on this version of Windows";
inline constexpr std::string_view kCloudText = "stored in the cloud, not downloaded, so VEQ didn't read it";
inline constexpr std::string_view kNotPlainText = "not a plain file";
inline constexpr std::string_view kCantOpenText = "VEQ couldn't open it";
inline constexpr std::string_view kTooBigText = "too big to fingerprint";
inline constexpr std::string_view kTooSlowText = "reading it took too long";
inline constexpr std::string_view kMissingText = "it isn't there";
inline constexpr std::string_view kBusyText = "VEQ had too many other files to look at just then";
inline constexpr std::string_view kOwnFailedText = "VEQ's own look at it failed";
// Signature errors of checks that were not made begin with this.
inline constexpr std::string_view kNotCheckedPrefix = "not checked: ";

// ---- identity ----

// A file's identity for change detection and cache keys.
struct Stamp {
  std::string ID;
  std::int64_t Size = 0;
  std::int64_t Changed = 0;
  std::int64_t USN = 0;

  // "" when ID is empty; else ID|Size|Changed|USN in decimal.
  std::string Ident() const;
  // Ident() when USN is not 0; else "".
  std::string Key() const;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// What one look found.
struct Facts {
  std::string ID;                                  // file ID text; "" when not opened
  std::int64_t Size = 0;                           // bytes
  std::int64_t Changed = 0;                        // change time, raw FILETIME ticks
  std::int64_t USN = 0;                            // 0 when none
  std::string Bait;                                // the bait's ID when the file is a bait
  std::string SHA256;                              // 64 lower-case hex digits; "" when not hashed
  std::optional<provenance::Result> Signature;     // set when the signature was verified
  std::string Skip;                                // why (part of) the look was not done
  bool Missing = false;                            // the file does not exist
  std::string Zone;                                // first 8192 bytes of ":Zone.Identifier"

  safefile::Stamp Stamp() const { return {ID, Size, Changed, USN}; }
};

// How Look looks.
struct Options {
  std::int64_t MaxHash = 0;                        // bytes to hash at most; 0 or less: no limit
  Time Deadline;                                   // hashing stops after it; zero: none
  std::stop_token Stop;                            // hashing stops on it too, as at the deadline
  std::function<std::string(const std::string&)> Bait;  // file ID → bait ID ("" = not a bait)
  bool NoHash = false;
  bool NoSignature = false;
  bool ZoneOnly = false;
};

// ---- link-safe opens ----

// True when the path names a file on another computer.
bool Remote(std::string_view path);
// The skip text for a path that is not local.
std::string NotLocalWord(std::string_view path);
// Whether the file can be opened for its content; why is "" or a skip text.
struct ProbeResult {
  bool ok = false;
  std::string why;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};
ProbeResult Probe(std::string_view path);
// A file's ID text, and whether it could be had.
struct FileID {
  std::string id;
  bool ok = false;
  friend bool operator==(const FileID&, const FileID&) = default;
};
// Links anywhere on the path refused, cloud placeholders accepted.
FileID ID(std::string_view path);
// What names a plain file, from one open for its attributes only: links anywhere on the path
// refused, cloud placeholders accepted. Why is a skip text when there is no such file
// (kMissingText when nothing is there).
struct Identity {
  std::string ID;
  std::int64_t Size = 0;
  Time Modified;
  std::uint32_t Links = 0;  // names the file has
  std::string why;
};
Identity Identify(std::string_view path);

// ---- bounded looks ----

Facts Look(std::string_view path, const Options& opts);
// The stamp, or why there is none: a skip text, or "it isn't there".
struct StatResult {
  safefile::Stamp stamp;
  std::string why;
};
StatResult Stat(std::string_view path);

// An open file or folder handed to the caller, named by the path given.
struct OpenFile {
  std::string Name;
  platform::FileHandle Handle;
};
// Errors are path errors: "open <path>: <cause>", with the cause's code (kFileNotFound for
// "does not exist", kInvalidParameter for "invalid argument", an NTSTATUS for a failed open).
Result<OpenFile> OpenRead(std::string_view path);
Result<OpenFile> OpenDir(std::string_view path);
Result<OpenFile> OpenDirAt(const OpenFile& dir, std::string_view child);
// The NT device form of the file's path ("\Device\HarddiskVolume3\...").
Result<std::string> FinalPath(std::string_view path);
// The system's own files: ordinary open, whole SHA-256, no bait test, signature or mark.
Facts Own(std::string_view path);
// Structural test for an embedded code signature: whether there is one, the file's size in
// bytes, and why the file could not be read.
struct EmbeddedSig {
  bool has = false;
  std::int64_t size = 0;
  std::string why;
};
EmbeddedSig EmbeddedSignature(std::string_view path);
// The SHA-256 text within the time and byte limits, or why there is none.
struct Digest {
  std::string sha256;
  std::string why;
  friend bool operator==(const Digest&, const Digest&) = default;
};
Digest Fingerprint(std::string_view path, std::chrono::nanoseconds limit, std::int64_t maxBytes);
// The signature within the time limit; "not checked: ..." results when it can't be made.
provenance::Result Signature(std::string_view path, std::chrono::nanoseconds limit);
// The code and text of a reason why a signature was not checked.
struct UncheckedReason {
  std::string code;
  std::string text;
  friend bool operator==(const UncheckedReason&, const UncheckedReason&) = default;
};
UncheckedReason Unchecked(std::string_view reason);

// ---- opens through local folder links (metadata only) ----

// The file's ID, following links to local drive letters in the middle of the path.
FileID BaitID(std::string_view path);
struct Attrs {
  std::string ID;
  std::int64_t Size = 0;
  Time Modified;
  Time Created;
};
// The file's ID, size, last-write and creation times; nullopt when it can't be opened.
std::optional<Attrs> FileAttrs(std::string_view path);
// A folder's creation time; nullopt when it can't be opened.
std::optional<Time> DirCreated(std::string_view path);

}  // namespace veq::safefile
