// The autopsy's gathering parts, internal to the package (its tests, fuzz targets and
// benchmarks use them): the work budget, the known-file matcher with archive listing and the ZIP
// directory reader, the staged-file search, the memory image and the evidence folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "autopsy/autopsy.h"
#include "base/error.h"
#include "base/timex.h"
#include "baits/stores.h"
#include "platform/mutex.h"
#include "platform/ntfile.h"

namespace veq::autopsy::detail {

// ---- address scanner readers ----

// What a reader made of the text at a needle: kind and value ("" for no match) and where its
// reading stopped.
struct reading {
  std::string kind;
  std::string value;
  std::size_t end = 0;
};
reading urlAt(std::span<const std::uint8_t> buf, std::size_t at, bool wide);
reading tokenAt(std::span<const std::uint8_t> buf, std::size_t at, bool wide);
bool botToken(std::string_view s);
bool plausibleHost(std::string_view host);
bool glued(const std::string& value, const std::map<std::string, std::string>& urls);

// A URL taken apart by the standard syntax: scheme, host as written (with its port), the host
// alone (no port, no brackets) and the percent-decoded path.
struct url {
  std::string scheme;
  std::string host;
  std::string hostname;
  std::string path;
};
std::optional<url> parseURL(std::string_view s);

// Outside parties' hosts.
bool discordWebhookHost(std::string_view host);
inline constexpr std::string_view kTelegramBotHost = "api.telegram.org";
bool ignoredHost(std::string_view host);
std::size_t ignoredHostCount();

// ---- work budget ----

inline constexpr ErrorCode kSpentCode = 0xE0000401;
inline constexpr std::int64_t kBudgetBytes = 2147483648;  // 2 GiB
inline constexpr int kBudgetEntries = 100000;
inline constexpr std::chrono::seconds kBudgetTime{30};
// One archive's share of it: an archive of zeros can't spend what the others need.
inline constexpr std::int64_t kArchiveBytes = 268435456;  // 256 MiB
inline constexpr int kArchiveEntries = 25000;

// "VEQ goes through at most 2 GB, 100000 archive entries and 30 seconds' worth ...".
Error spentError();
// "VEQ goes through at most 256 MB and 25000 entries of one archive" (the same code).
Error archiveSpentError();
inline bool spent(const Error& e) { return Is(e, kSpentCode); }

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One per autopsy run: what may still be read of what the program left, in bytes, archive
// entries and time (from the first check on). Once spent it stays spent.
struct budgetLimits {
  std::int64_t bytes = kBudgetBytes;
  int entries = kBudgetEntries;
  std::int64_t archiveBytes = kArchiveBytes;
  int archiveEntries = kArchiveEntries;
};

class budget {
 public:
  explicit budget(Clock now = nullptr, budgetLimits limits = {});
  Status ok();
  Status take(std::int64_t n);
  Status entry();
  // Bytes already read, which the reader kept within what was left.
  void charge(std::int64_t n) {
    bytes_ -= n;
    if (share_) share_->bytes -= n;
  }
  // Whether all of it is spent; one archive's share spent leaves the rest for the others.
  bool out() const { return out_; }
  // What may still be read: within the open archive's share while one is open.
  std::int64_t bytes() const { return share_ ? std::min(bytes_, share_->bytes) : bytes_; }

  // One archive's share, open from its making to its end.
  class Share {
   public:
    explicit Share(budget& b) : b_(b) { b_.share_ = {b_.limits_.archiveBytes, b_.limits_.archiveEntries}; }
    ~Share() { b_.share_.reset(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    budget& b_;
  };

 private:
  struct left {
    std::int64_t bytes;
    int entries;
  };
  Clock now_;
  budgetLimits limits_;
  std::int64_t bytes_;
  int entries_;
  std::optional<left> share_;
  std::optional<std::chrono::steady_clock::time_point> until_;
  bool out_ = false;
};

// ---- readers ----

// A stream of bytes: Read gives up to buf.size() bytes, 0 at the end.
class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Bytes at any offset: ReadAt fills as much of buf as the source has there (short only at its end).
class randomReader {
 public:
  virtual ~randomReader() = default;
  virtual Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> buf) = 0;
};

// Charges every byte read through it to the budget.
class budgetReader final : public byteReader {
 public:
  budgetReader(byteReader& r, budget& b) : r_(r), b_(b) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  byteReader& r_;
  budget& b_;
};

// Reads from the source in pieces of its buffer's size.
class bufferedReader final : public byteReader {
 public:
  bufferedReader(byteReader& r, std::size_t size) : r_(r), buf_(size) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  byteReader& r_;
  std::vector<char> buf_;
  std::size_t at_ = 0, end_ = 0;
};

// The bytes of an open file, from where its position stands / at any offset.
class fileReader final : public byteReader, public randomReader {
 public:
  explicit fileReader(const platform::FileHandle& h) : h_(h) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> buf) override;

 private:
  const platform::FileHandle& h_;
};

// Bytes in memory (fuzz targets and tests).
class memReader final : public byteReader, public randomReader {
 public:
  explicit memReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  Result<std::size_t> ReadAt(std::int64_t offset, std::span<char> buf) override;

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Fills buf whole; a short source is an "unexpected end of file" error ("end of file" when nothing
// at all was there).
inline constexpr ErrorCode kEndCode = 0xE0000402;
Status readFull(byteReader& r, std::span<char> buf);

// Writes the record as autopsy.json in its evidence folder.
Status saveRecord(const alerts::Autopsy& a);

// ---- checksums ----

inline constexpr std::int64_t kCRCLimit = 1073741824;  // 1 GiB: the part of a file compared
std::optional<std::uint32_t> crcOf(byteReader& r, budget& b);
std::optional<std::uint32_t> fileCRC(std::string_view path, budget& b);
using crcFunc = std::function<std::optional<std::uint32_t>()>;

// ---- known-file matcher ----

struct knownFile {
  std::string path;
  std::string what;  // the bait's name, or the name of the real file's store
  std::int64_t size = 0;
  std::uint32_t crc = 0;
  bool crcDone = false;
  bool crcOK = false;
  // Computed once, on first use.
  std::optional<std::uint32_t> crcOf(budget& b);
};

// The matcher's verdict: "bait", "real", "like-bait", "like-real" or "" (and its description).
struct verdict {
  std::string kind;
  std::string what;
  friend bool operator==(const verdict&, const verdict&) = default;
};

// An archive's entries as far as they were read.
struct listing {
  std::vector<alerts::ArchiveEntry> entries;
  int more = 0;  // file entries counted but not listed
  std::optional<Error> err;
};

inline constexpr int kListedEntries = 500;
inline constexpr std::size_t kKindBytes = 512;
inline constexpr std::size_t kTarBuffer = 4096;

bool tailMatch(std::string_view candidate, std::string_view knownPath);

class known {
 public:
  bool noBaitReads = false;
  detail::budget budget;
  std::vector<knownFile> baits;
  std::vector<knownFile> reals;
  std::vector<veq::baits::Store> stores;

  explicit known(Clock now = nullptr) : budget(std::move(now)) {}
  verdict classify(std::string_view path, std::int64_t size, const crcFunc& crc);
  bool sizeKnown(std::int64_t size) const;
  listing listArchive(std::string_view path, std::string_view kind);
  // The same from an open source (the fuzz targets feed bytes).
  listing listTar(byteReader& file, bool gzipped);
  listing listZip(randomReader& file, std::int64_t size);

 private:
  // Lists one file entry while fewer than kListedEntries are listed, else counts it.
  void take(listing& l, std::string name, std::int64_t size, const crcFunc& crc);
};

// Sizes are looked up now (links followed); files whose size can't be read are left out.
std::unique_ptr<known> newKnown(const std::map<std::string, std::string>& baitFiles,
                                const std::vector<baits::Store>& stores,
                                const std::map<std::string, std::string>& realFiles, Clock now = nullptr);

// The archive kind by the first bytes: "zip", "tar.gz", "7z", "rar", "tar" or "".
std::string archiveKindOf(std::string_view head);
std::string archiveKind(std::string_view path);

// ---- ZIP central directory ----

inline constexpr std::string_view kNotZip = "not a zip archive VEQ can read";
inline constexpr std::string_view kShortZip = "its list of files ends before the number it gives";

struct zipDir {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t records = 0;
};
Result<zipDir> zipDirectory(randomReader& r, std::int64_t size, budget& b);

struct zipEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool folder = false;
};
Result<zipEntry> readZipDirEntry(byteReader& r);
Status zipEntries(randomReader& r, std::int64_t size, budget& b, const std::function<void(const zipEntry&)>& each);

// ---- path text ----

// The last element of a path ("\" or "/" separated), and the folder part before it ("C:\" for a
// file at a drive's root, "." for a bare name).
std::string_view lastElement(std::string_view path);
std::string folderOf(std::string_view path);

// ---- staged files ----

inline constexpr int kEntriesInAll = 30000;
inline constexpr std::size_t kEntriesPerFolder = 3000;
inline constexpr std::size_t kStagedRecords = 200;
inline constexpr std::int64_t kLargestStaged = 4294967296;  // 4 GiB

using pathTest = std::function<bool(std::string_view path)>;
using unpackedMap = std::map<std::string, alerts::Unpacked>;

struct stagedSearch {
  std::vector<alerts::Staged> staged;  // newest first
  std::vector<std::string> searched;   // the folders looked at
  unpackedMap unpacked;                // the program's own code, by folder
};
// `never` holds paths that are never staged (baits, the program, real store files); they are
// compared by path key.
stagedSearch findStaged(const std::vector<Dir>& dirs, const Time& since, const std::set<std::string>& never,
                        std::string_view evidenceRoot, const pathTest& ownCode, const pathTest& twin);
// When the file appeared: the later of its creation and last write, both the program's to set. A
// time after `now` (FILETIME ticks) is no time at all: the change time, which only the file system
// sets, stands in for it.
Time appeared(const platform::FileBasicInfo& info, std::int64_t now);
std::vector<Dir> homeDirs(const Case& c);

bool ownCode(std::string_view path, const std::set<std::string>& codeFiles, const std::set<std::string>& codeFolders);
bool allCode(const std::vector<alerts::ArchiveEntry>& entries);
void addMine(unpackedMap& unpacked, const alerts::Staged& s);
std::vector<alerts::Unpacked> unpackedList(const unpackedMap& unpacked);

// A copy of the program itself, known by size and checksum.
class selfCopy {
 public:
  selfCopy(std::string program, detail::budget& b);
  bool is(std::string_view path, std::int64_t size);

 private:
  std::string path_;
  std::int64_t size_ = -1;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  bool ok_ = false;
  detail::budget& budget_;
};

// Another path to a bait file (a hard link, another spelling), known by file identity.
class baitTwins {
 public:
  explicit baitTwins(const std::map<std::string, std::string>& baitFiles);
  bool is(std::string_view path) const;

 private:
  struct twin {
    std::string id;
    std::int64_t size = 0;
  };
  std::vector<twin> baits_;
};

// ---- evidence folder ----

inline constexpr std::int64_t kProgramCap = 209715200;   // 200 MiB
inline constexpr std::int64_t kStagedCap = 104857600;    // 100 MiB, all copies of one alert
inline constexpr std::int64_t kImageCap = 536870912;     // 512 MiB
inline constexpr std::int64_t kEvidenceLimit = 2147483648;  // 2 GiB, the evidence root after pruning
inline constexpr std::size_t kImageBuffer = 1048576;

// The named mutex of one alert's evidence folder: held by the run that writes the folder, from
// the memory image's first piece (or the save) until autopsy.json is written; pruning spares a
// folder whose mutex someone else holds.
std::string evidenceMutexName(std::string_view alertID);
class evidenceHold {
 public:
  explicit evidenceHold(std::string alertID) : alertID_(std::move(alertID)) {}
  // Takes the mutex unless held already; a run that can't have it in time goes on unprotected.
  void take();
  bool held() const { return mutex_ != nullptr; }
  void release();
  ~evidenceHold() { release(); }
  evidenceHold(const evidenceHold&) = delete;
  evidenceHold& operator=(const evidenceHold&) = delete;

 private:
  std::string alertID_;
  std::unique_ptr<platform::NamedMutex> mutex_;
};

// Where a memory image goes: the image file behind a 1 MiB buffer, and its index.
class imageSink {
 public:
  virtual ~imageSink() = default;
  virtual Status openImage() = 0;  // the folder and the image file
  virtual Status openIndex() = 0;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  virtual Status index(std::string_view line) = 0;
  virtual void close() = 0;  // a failure to flush is not reported
};
std::unique_ptr<imageSink> fileSink(std::string dir, std::uint32_t pid);
// Writes all of the bytes to the open file.
Status writeAll(const platform::FileHandle& h, std::string_view data);

// The caught process's memory, written piece by piece as the scan reads it, capped at 512 MiB.
class memImage {
 public:
  memImage(std::string dir, std::uint32_t pid, evidenceHold* hold = nullptr,
           std::unique_ptr<imageSink> sink = nullptr);
  void write(std::uint64_t address, std::span<const std::uint8_t> bytes);
  Status close();

  std::int64_t written() const { return written_; }
  bool full() const { return full_; }

 private:
  std::string dir_;
  std::uint32_t pid_;
  evidenceHold* hold_;
  std::unique_ptr<imageSink> sink_;
  bool opened_ = false;  // the image file is open
  bool tried_ = false;
  std::int64_t written_ = 0;
  bool full_ = false;
  std::optional<Error> err_;
};

std::string readmeText(std::string_view alertID);
Status copyCapped(std::string_view from, std::string_view to, std::int64_t cap);
std::int64_t dirSize(std::string_view folder);
std::vector<std::string> pruneEvidence(std::string_view root, std::string_view current, std::int64_t limit,
                                       const Time& now);
// Writes the folder (all but autopsy.json) and prunes the root; the error lists the problems.
Status saveEvidence(alerts::Autopsy& a, memImage* image, const Case& c, const AutopsyTools& tools,
                    evidenceHold& hold);

}  // namespace veq::autopsy::detail
