// The block-list store: each downloaded list kept once as a file of sorted name hashes closed by
// its SHA-256, an index of what was fetched when and from where, the choice of when a list is
// due, and the block set rebuilt from the files without parsing text again. The folder also
// holds the statistics and the forget-recent marker that the service and the command share.
//
//   razariraz::Store store;
//   auto done = store.Update(platform::HttpContext::WithTimeout(std::chrono::minutes(3)), {"ads"}, false, {});
//   auto loaded = store.LoadSet({"ads"});  // loaded.set, loaded.leftOut
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/http.h"
#include "razariraz/blocklist.h"
#include "razariraz/catalog.h"
#include "razariraz/stats.h"

namespace veq {
class Sha256;
}

namespace veq::razariraz {

// One list's record in lists.json.
struct SourceState {
  std::int64_t Count = 0;  // distinct names of the copy in use; 0 while there is none
  std::string Version;
  Time Fetched;  // start of the try that produced the copy in use
  std::string From;
  std::string SHA256;  // of the downloaded text
  Time LastTry;
  std::string LastError;  // why the last try failed; "" after a success
  std::map<std::string, std::int64_t> TLDs;
  std::int64_t TLDOthers = 0;
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

template <class V>
void VisitFields(V& v, SourceState& r) {
  v("count", r.Count);
  v("version", r.Version, kOmit);
  v("fetched", r.Fetched);
  v("from", r.From, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("lastTry", r.LastTry);
  v("lastError", r.LastError, kOmit);
  v("tlds", r.TLDs, kOmit);
  v("tldOthers", r.TLDOthers, kOmit);
}

// Source id to record.
using Index = std::map<std::string, SourceState>;

// One successful download.
struct Fetched {
  List list;
  std::string From;    // the mirror's host
  std::string SHA256;  // hex digest of the downloaded text
};

// An open list file, read in blocks of at most 8192 hashes while its digest is worked out.
class ListFile {
 public:
  // Reads `size` bytes through `read`; the header is checked at once (Damaged when it is wrong).
  static Result<std::unique_ptr<ListFile>> Open(std::string id, std::int64_t size,
                                                std::function<Result<std::size_t>(std::span<char>)> read);
  ~ListFile();
  ListFile(const ListFile&) = delete;
  ListFile& operator=(const ListFile&) = delete;

  const std::string& ID() const { return id_; }
  std::int64_t Count() const { return n_; }
  // The next block of ascending hashes; empty at the end, and for good once the file proved
  // damaged (the block in which that was found is not returned).
  std::span<const std::uint64_t> next();
  // Set once the file proved damaged.
  const std::optional<Error>& err() const { return err_; }
  // "<id>: the list file is damaged".
  Error damaged() const;

 private:
  ListFile() = default;
  bool readFull(std::span<char> buf, bool hashed);
  std::span<const std::uint64_t> fail();

  std::string id_;
  std::function<Result<std::size_t>(std::span<char>)> read_;
  std::unique_ptr<Sha256> h_;
  std::int64_t n_ = 0;
  std::int64_t left_ = 0;  // bytes of hashes not yet read
  std::vector<char> buf_;
  std::vector<std::uint64_t> dec_;
  std::uint64_t prev_ = 0;
  std::optional<Error> err_;
};

// lists.json's text as records: what decodes is kept, the rest dropped.
Index ParseIndex(std::string_view text);
// stats.json: the statistics as the service saves them (compact JSON), and read back.
std::string MarshalStats(const StatsView& view);
Result<StatsView> ParseStats(std::string_view text);

// The bytes of a list file for the hashes, in the order given.
std::string EncodeList(std::span<const std::uint64_t> hashes);

// Whether the list should be fetched now.
bool Due(const Time& now, const SourceState& st);
// An error wrapping errRefused when a download of n names is not plausible for the source.
Status Sane(std::int64_t n, const Time& now, const Source& src, const SourceState& st);
// Newlines become "; ", and a text past 300 bytes is cut there with "…".
std::string oneLine(std::string_view text);
// Labels by count, highest first, equal counts by label.
std::vector<std::pair<std::string, std::int64_t>> rankTLDs(const std::map<std::string, std::int64_t>& counts);
// The first k of that order.
std::map<std::string, std::int64_t> topTLDs(const std::map<std::string, std::int64_t>& counts, std::size_t k);

class Store {
 public:
  struct Options {
    // The store's folder; unset: the data folder's "razariraz".
    std::function<std::string()> Dir;
    // The clock of tries and of `Due`; unset: the wall clock.
    std::function<Time()> Now;
    // The categories and their sources; unset: Categories().
    const std::vector<Category>* Catalog = nullptr;
    // A limit for the whole of one download.
    std::chrono::milliseconds ExchangeLimit{180000};
    // How long SaveIndex waits for another process's update to finish its write.
    std::chrono::milliseconds IndexLockWait{30000};
  };
  Store() : Store(Options{}) {}
  explicit Store(Options o);

  std::string Dir() const;
  std::string listsDir() const;
  std::string listFile(std::string_view id) const;
  std::string IndexFile() const;
  std::string ForgetFile() const;
  std::string StatsFile() const;

  // lists.json's records; a missing or unreadable file gives none, what decodes is kept.
  Index LoadIndex() const;
  // Writes the given records into lists.json, keeping every other record there: under a
  // system-wide lock the file is read again and only these records are replaced, so an update
  // run by another process at the same time loses nothing.
  // A stop ends the waits for the lock and for the file: the save fails and what was there stays.
  Status SaveIndex(const Index& records, const std::stop_token& stop = {}) const;
  Status SaveList(std::string_view id, std::span<const std::uint64_t> hashes, const std::stop_token& stop = {}) const;
  Result<std::unique_ptr<ListFile>> openList(std::string_view id) const;
  // The file exists and reads to its end without damage.
  bool HaveList(std::string_view id) const;
  // Some list of the categories is due, or its file is not whole.
  bool NeedsFetch(const std::vector<std::string>& categories) const;
  // Changes whenever a list file of the categories is written, replaced or removed.
  std::string ListsStamp(const std::vector<std::string>& categories) const;
  // Deletes the whole folder; errors are ignored.
  void RemoveLists() const;

  struct Updated {
    int written = 0;
    std::optional<Error> err;  // every source's error, joined
  };
  // How many more bytes of a list came in.
  using BytesFn = std::function<void(std::int64_t bytes)>;
  // Refreshes the lists of the categories (all when forced, else those due or broken); received
  // hears every piece of every download as it arrives.
  Updated Update(const platform::HttpContext& ctx, const std::vector<std::string>& categories, bool force,
                 const std::function<void(const std::string&)>& logf, const BytesFn& received = {}) const;
  // The first mirror that gives a good copy; a refused list stops the search.
  Result<Fetched> Fetch(const platform::HttpContext& ctx, const Source& src, const SourceState& st,
                        const BytesFn& received = {}) const;
  Result<Fetched> fetchFrom(const platform::HttpContext& ctx, std::string_view url, const Source& src,
                            const SourceState& st, const BytesFn& received = {}) const;

  struct Loaded {
    Set set;
    std::vector<std::string> leftOut;  // sources missing or damaged (once per category)
  };
  Loaded LoadSet(const std::vector<std::string>& categories) const;

  const std::vector<Category>& catalog() const;
  Time now() const;

 private:
  std::vector<const Source*> sourcesOf(const std::vector<std::string>& categories) const;
  Options o_;
};

// Atomic replacement without a flush: a temporary file beside the target, renamed over it (a
// rename that fails is tried again for about 2 s, or until the stop).
Status writeFile(std::string_view target, std::string_view data, const std::stop_token& stop = {});

}  // namespace veq::razariraz
