/*
 * Downloads block lists, keeps each as a checked binary file of sorted hashes, and merges those
 * files into one set. Update picks the lists that are due or broken, Fetch tries their mirrors in
 * turn, and fetchFrom parses the text on a second thread while it arrives. A list file is saved
 * before the index record that describes it, so a failed save leaves the old counts standing.
 * Whether a file is whole is known only once ListFile has read it to its end. Processes may share
 * the folder: files are replaced by rename, and the index is merged under a system-wide lock.
 */
#include "razariraz/store.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/error_list.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/runner.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/ntfile.h"
#include "platform/random.h"

namespace veq::razariraz {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMagic = "VEQNS1\n";
// Seven bytes of magic, a zero byte and the 64-bit count of hashes.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kDigest = 32;
// Must stay a multiple of 8, or a hash would be split between two blocks; 65536 bytes hold 8192
// hashes.
constexpr std::size_t kBlockBytes = 65536;
constexpr std::int64_t kMaxBody = 64ll << 20;
constexpr std::string_view kIndexLock = "Global\\VEQRazArirazIndex";
// The system's and the administrators' alone: a lock another account can open, it can hold.
constexpr std::string_view kIndexLockSDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)";

std::chrono::nanoseconds age(const Time& now, const Time& then) { return now.Sub(then); }

// Lowest byte first, whatever the byte order of the machine, so that get64 reads back the same
// value.
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get64(const char* p) {
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters: a negative char would be sign-extended and overwrite the
  // higher bytes with ones.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
  return v;
}

// The host of an address: what lies between "scheme://" (and any "user@") and the port or path.
std::string hostOfURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address keeps its brackets; its own colons must not be taken for the start of a port.
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// "Jan 2": the date of a time in its own zone.
std::string shortDate(const Time& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text = FormatRFC3339(t);  // "2006-01-02T..."
  auto dash = text.find('-', 1);
  // For "2025-12-05T..." the dash is at 4, so the month is read at 5 and the day at 8, giving "Dec
  // 5". The clamp below keeps the table index valid if the text does not parse.
  int month = std::atoi(text.c_str() + dash + 1);
  int day = std::atoi(text.c_str() + dash + 4);
  return fmt::format("{} {}", kMonths[std::clamp(month, 1, 12) - 1], day);
}

std::string statusText(const platform::HttpResponse& r) {
  if (!r.StatusText.empty()) return r.StatusText;
  return std::to_string(r.Status);
}

// Bytes handed from the download, as they arrive, to the list parser on another thread.
class BytePipe {
 public:
  // False once the reader has gone.
  bool Write(std::string_view data) {
    // Blocks while the buffer is full, which holds the download back to the parser's pace. Bytes
    // already read still count towards the room, because Read frees the buffer only once all of it
    // is consumed.
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return readerGone_ || buf_.size() < kRoom; });
      if (readerGone_) return false;
      std::size_t n = std::min(data.size(), kRoom - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return true;
  }
  // Must follow the last Write, also after a failed download: without it a Read on an empty pipe
  // waits forever.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Wakes a Write that waits for room nobody will make any more.
  void ReaderGone() {
    std::lock_guard lock(mu_);
    readerGone_ = true;
    cv_.notify_all();
  }
  Result<std::size_t> Read(std::span<char> out) {
    std::unique_lock lock(mu_);
    // A buffer that is not empty has unread bytes, since Read clears it as soon as at_ reaches its
    // end. Bytes left at Close are therefore still delivered, and a result of 0 for a non-empty
    // span means the end.
    cv_.wait(lock, [&] { return closed_ || !buf_.empty(); });
    std::size_t n = std::min(out.size(), buf_.size() - at_);
    std::memcpy(out.data(), buf_.data() + at_, n);
    at_ += n;
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    cv_.notify_all();
    return n;
  }

 private:
  static constexpr std::size_t kRoom = 1 << 20;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::size_t at_ = 0;
  bool closed_ = false;
  bool readerGone_ = false;
};

}  // namespace

// ---- list files ----

std::string EncodeList(std::span<const std::uint64_t> hashes) {
  std::string out;
  out.reserve(kHeader + 8 * hashes.size() + kDigest);
  out.append(kMagic);
  out.push_back('\0');
  put64(out, hashes.size());
  for (auto h : hashes) put64(out, h);
  // The digest is worked out before it is appended, so it covers the header and the hashes but not
  // itself.
  out += Sha256Sum(out);
  return out;
}

// Defined here because the header only declares Sha256, and destroying h_ needs the complete type.
ListFile::~ListFile() = default;

Result<std::unique_ptr<ListFile>> ListFile::Open(std::string id, std::int64_t size,
                                                 std::function<Result<std::size_t>(std::span<char>)> read) {
  std::unique_ptr<ListFile> f(new ListFile());
  f->id_ = std::move(id);
  f->read_ = std::move(read);
  f->h_ = std::make_unique<Sha256>();
  // Comes before the subtraction below, which would go negative for a shorter file. An empty list
  // is exactly 48 bytes and is valid.
  if (size < static_cast<std::int64_t>(kHeader + kDigest) || size % 8 != 0) return Fail(f->damaged());
  char head[kHeader];
  if (!f->readFull(head, true) || std::string_view(head, 7) != kMagic || head[7] != '\0') return Fail(f->damaged());
  std::uint64_t n = get64(head + 8);
  // The stored count must match the file's length: 64 bytes allow only (64 - 48) / 8 = 2. This
  // also bounds n before it is multiplied by 8.
  if (n != static_cast<std::uint64_t>(size - static_cast<std::int64_t>(kHeader + kDigest)) / 8)
    return Fail(f->damaged());
  f->n_ = static_cast<std::int64_t>(n);
  f->left_ = f->n_ * 8;
  f->buf_.resize(static_cast<std::size_t>(std::min<std::int64_t>(f->left_, kBlockBytes)));
  return f;
}

Error ListFile::damaged() const { return Error(fmt::format("{}: the list file is damaged", id_), codes::kDamaged); }

// Repeats short reads until buf is full; an error or an early end gives false. Only a complete
// buffer enters the digest, and the stored digest itself is read with hashed off.
bool ListFile::readFull(std::span<char> buf, bool hashed) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read_(buf.subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  if (hashed) h_->Add(std::string_view(buf.data(), buf.size()));
  return true;
}

std::span<const std::uint64_t> ListFile::fail() {
  err_ = damaged();
  left_ = 0;
  return {};
}

// Hands out hashes before the digest at the end has been compared, so a caller must go on until an
// empty span and then ask err() whether that was the end or damage. The span points into dec_ and
// holds only until the following call.
std::span<const std::uint64_t> ListFile::next() {
  // With no bytes left, h_ still being set means that the digest is yet to be compared. This holds
  // for an empty list too, whose first call goes straight to that check.
  if (err_ || (left_ == 0 && !h_)) return {};
  if (left_ == 0) {
    // Past the last block: the digest of everything read must be the file's last 32 bytes.
    char stored[kDigest];
    bool whole = readFull(stored, false) && h_->Sum() == std::string_view(stored, kDigest);
    h_.reset();
    if (!whole) return fail();
    return {};
  }
  std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf_.size())));
  if (!readFull(std::span(buf_.data(), n), true)) return fail();
  left_ -= static_cast<std::int64_t>(n);
  dec_.resize(n / 8);
  for (std::size_t i = 0; i < dec_.size(); ++i) {
    dec_[i] = get64(buf_.data() + 8 * i);
    // prev_ lasts from block to block, so the order is checked across their borders as well.
    if (dec_[i] < prev_) return fail();
    prev_ = dec_[i];
  }
  return dec_;
}

// ---- when and whether ----

bool Due(const Time& now, const SourceState& st) {
  bool tried = !st.LastTry.IsZero();
  if (st.Count == 0) return !tried || age(now, st.LastTry) > 10min;
  // A copy with no label counts in its record does not wait for the 24 hours.
  if (st.TLDs.empty() && age(now, st.LastTry) > 1h) return true;
  if (age(now, st.Fetched) < 24h) return false;
  if (!tried || age(now, st.LastTry) > 1h) return true;
  // A try within the hour: due only when it was the one that made the copy.
  return !st.LastTry.After(st.Fetched);
}

Status Sane(std::int64_t n, const Time& now, const Source& src, const SourceState& st) {
  if (n < src.MinEntries)
    return Fail(errRefused(fmt::format("only {} names (a real copy has at least {})", n, src.MinEntries)));
  if (n > src.MaxEntries)
    return Fail(errRefused(fmt::format("{} names (a real copy has at most {})", n, src.MaxEntries)));
  // Sizes are compared only with a copy less than a week old; after that the source's own limits
  // alone decide, so a list that really changed size is taken in the end.
  if (st.Count > 0 && age(now, st.Fetched) < std::chrono::hours(24 * 7)) {
    // From 100 names, 50 still pass and 49 are refused.
    if (st.Count > 2 * n)
      return Fail(errRefused(fmt::format("it shrank from {} to {} names since {}", st.Count, n, shortDate(st.Fetched))));
    // From 100 names, 300 still pass and 301 are refused.
    if (n > 3 * st.Count)
      return Fail(errRefused(fmt::format("it grew from {} to {} names since {}", st.Count, n, shortDate(st.Fetched))));
  }
  return {};
}

std::string oneLine(std::string_view text) {
  std::string out = str::ReplaceAll(text, "\n", "; ");
  if (out.size() > 300) out = out.substr(0, 300) + "…";
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> rankTLDs(const std::map<std::string, std::int64_t>& counts) {
  std::vector<std::pair<std::string, std::int64_t>> out(counts.begin(), counts.end());
  // The map yields its labels in order and the sort is stable, which settles ties: com 5, net 7,
  // org 5 gives net, com, org.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

std::map<std::string, std::int64_t> topTLDs(const std::map<std::string, std::int64_t>& counts, std::size_t k) {
  auto ranked = rankTLDs(counts);
  if (ranked.size() > k) ranked.resize(k);
  // The rank picks the entries, but the returned map is ordered by label again.
  return {ranked.begin(), ranked.end()};
}

Status writeFile(std::string_view target, std::string_view data, const std::stop_token& stop) {
  std::string path(target);
  auto slash = path.rfind('\\');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!folder.empty())
    if (auto st = platform::MkdirAll(folder); !st) return st;
  // The random part keeps two writers of the same target off each other's temporary file, and the
  // shared folder keeps the rename within one volume.
  std::string tmp = fmt::format("{}.{:016x}.part", path, platform::RandomU64());
  if (auto st = platform::WriteFile(tmp, data); !st) {
    (void)platform::RemoveFile(tmp);  // what was written of it, if anything
    return st;
  }
  Status renamed;
  // Up to 41 tries with 40 pauses of 50 ms between them, about 2 s. The first try is made even
  // when a stop was already asked for, so renamed holds a real error if the loop gives up.
  for (int attempt = 0; attempt < 41; ++attempt) {
    // A reader on Windows may hold the old file open for a moment.
    if (attempt > 0 && StopWithin(stop, 50ms)) break;
    renamed = platform::Rename(tmp, path);
    if (renamed) return {};
  }
  (void)platform::RemoveFile(tmp);  // the target stays as it was
  return renamed;
}

// ---- the store ----

Store::Store(Options o) : o_(std::move(o)) {}

std::string Store::Dir() const { return o_.Dir ? o_.Dir() : paths::DataDir() + "\\razariraz"; }
std::string Store::listsDir() const { return Dir() + "\\lists"; }
std::string Store::listFile(std::string_view id) const { return fmt::format("{}\\{}.bin", listsDir(), id); }
std::string Store::IndexFile() const { return Dir() + "\\lists.json"; }
std::string Store::ForgetFile() const { return Dir() + "\\forget-recent"; }
std::string Store::StatsFile() const { return Dir() + "\\stats.json"; }

const std::vector<Category>& Store::catalog() const { return o_.Catalog ? *o_.Catalog : Categories(); }
Time Store::now() const { return o_.Now ? o_.Now() : Now(); }

namespace {
struct IndexFileRecord {
  Index Sources;
};
template <class V>
void VisitFields(V& v, IndexFileRecord& r) {
  v("sources", r.Sources);
}
}  // namespace

Index ParseIndex(std::string_view text) {
  IndexFileRecord rec;
  (void)jsonx::Unmarshal(text, rec);  // what decodes is kept
  return std::move(rec.Sources);
}

std::string MarshalStats(const StatsView& view) { return jsonx::Marshal(view); }

Result<StatsView> ParseStats(std::string_view text) {
  StatsView view;
  // Unlike ParseIndex, a decoding error here rejects the whole text.
  if (auto st = jsonx::Unmarshal(text, view); !st) return Fail(st.error().Wrap("stats.json"));
  return view;
}

Index Store::LoadIndex() const {
  auto text = platform::ReadFile(IndexFile());
  return text ? ParseIndex(*text) : Index{};
}

// Pass only the records that changed: each one given replaces the stored record of its id whole,
// and a stale one would undo another process's update.
Status Store::SaveIndex(const Index& records, const std::stop_token& stop) const {
  auto mu = platform::OpenNamedMutex(kIndexLock, kIndexLockSDDL);
  if (!mu) return Fail(mu.error().Wrap("lists.json"));
  // Waited for in slices, so that a stop ends the wait.
  const auto until = std::chrono::steady_clock::now() + o_.IndexLockWait;
  Result<platform::WaitResult> got = platform::WaitResult::Timeout;
  for (;;) {
    // Rounded up, so a remainder below a millisecond is still waited for rather than taken as the
    // end of the time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Waits before looking at the stop or the time left, so a free lock is taken even with a limit
    // of zero.
    got = (*mu)->Wait(std::clamp(left, 0ms, 100ms));
    if (!got || *got != platform::WaitResult::Timeout || left <= 0ms || stop.stop_requested()) break;
  }
  if (!got) return Fail(got.error().Wrap("lists.json"));
  if (*got == platform::WaitResult::Timeout && stop.stop_requested())
    return Fail("lists.json: stopped while another update kept it busy", codes::kCancelled);
  if (*got == platform::WaitResult::Timeout)
    return Fail("lists.json: another update kept it busy for too long", codes::kLockTimeout);
  // Must be read after the lock is taken; an index loaded earlier could lack what another process
  // has written since.
  IndexFileRecord rec{LoadIndex()};
  for (const auto& [id, st] : records) rec.Sources[id] = st;
  Status written = writeFile(IndexFile(), jsonx::Marshal(rec, 2) + "\n", stop);
  (void)(*mu)->Release();  // the lock also goes with the handle
  return written;
}

Status Store::SaveList(std::string_view id, std::span<const std::uint64_t> hashes, const std::stop_token& stop) const {
  return writeFile(listFile(id), EncodeList(hashes), stop);
}

Result<std::unique_ptr<ListFile>> Store::openList(std::string_view id) const {
  auto h = platform::OpenForRead(listFile(id));
  if (!h) return Fail(h.error());
  auto info = platform::GetFileInformationByHandle(*h);
  if (!info) return Fail(info.error().Wrap(fmt::format("size of {}", listFile(id))));
  auto size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info->FileSizeHigh) << 32 | info->FileSizeLow);
  // The read function shares ownership of the handle, so the file stays open for as long as the
  // ListFile keeps that function. A shared pointer is used because std::function needs a target
  // that can be copied.
  auto handle = std::make_shared<platform::FileHandle>(std::move(*h));
  return ListFile::Open(std::string(id), size,
                        [handle](std::span<char> buf) { return platform::ReadHandle(*handle, buf); });
}

// Reads and hashes the whole file on every call, so the cost grows with the list.
bool Store::HaveList(std::string_view id) const {
  auto f = openList(id);
  if (!f) return false;
  while (!(*f)->next().empty()) {
  }
  return !(*f)->err();
}

// Gives each source once, even when several categories name it, in the order of the categories
// asked for. An unknown category adds nothing. The pointers lead into the catalog, which must
// outlive them.
std::vector<const Source*> Store::sourcesOf(const std::vector<std::string>& categories) const {
  std::vector<const Source*> out;
  std::set<std::string_view> taken;
  for (const auto& id : categories) {
    for (const auto& c : catalog()) {
      if (c.ID != id) continue;
      for (const auto& s : c.Sources)
        if (taken.insert(s.ID).second) out.push_back(&s);
    }
  }
  return out;
}

bool Store::NeedsFetch(const std::vector<std::string>& categories) const {
  Index index = LoadIndex();
  Time t = now();
  for (const auto* s : sourcesOf(categories)) {
    auto it = index.find(s->ID);
    // Due comes first because it only looks at the record, while HaveList reads the file through.
    if (Due(t, it == index.end() ? SourceState{} : it->second) || !HaveList(s->ID)) return true;
  }
  return false;
}

std::string Store::ListsStamp(const std::vector<std::string>& categories) const {
  std::string stamp;
  for (const auto* s : sourcesOf(categories)) {
    auto st = platform::Stat(listFile(s->ID));
    // A missing file adds no entry, so its removal or return changes the stamp.
    if (!st) continue;
    stamp += fmt::format("{} {} {};", s->ID, st->size, st->modified.UnixNano());
  }
  return stamp;
}

void Store::RemoveLists() const { (void)platform::RemoveAll(Dir()); }  // errors are ignored

Store::Updated Store::Update(const platform::HttpContext& ctx, const std::vector<std::string>& categories, bool force,
                             const std::function<void(const std::string&)>& logf, const BytesFn& received) const {
  Index index = LoadIndex();
  // Holds only the sources tried in this run, so SaveIndex leaves the records of the others as
  // they are on disk.
  Index tried;
  Time start = now();
  std::vector<Error> errs;
  Updated out;
  for (const Source* src : sourcesOf(categories)) {
    SourceState st = index.contains(src->ID) ? index[src->ID] : SourceState{};
    if (!force) {
      bool whole = HaveList(src->ID);
      // Even a list that is not due goes on from here if its file is missing or broken.
      if (!Due(start, st) && whole) continue;
      // A file that broke is fetched again, but not more often than every 10 minutes.
      if (!whole && !st.LastTry.IsZero() && age(start, st.LastTry) < 10min) continue;
    }
    // Set before the download, so that a failure also counts as a try and Due can space out the
    // next one. The rest of st still describes the old copy, which Sane compares the new one with.
    st.LastTry = now();
    auto got = Fetch(ctx, *src, st, received);
    if (!got) {
      st.LastError = oneLine(got.error().message());
      tried[src->ID] = st;
      errs.push_back(got.error().Wrap(src->ID));
      if (logf)
        logf(fmt::format("razariraz: {}: kept the copy in use ({} names): {}", src->ID, st.Count, st.LastError));
      continue;
    }
    // The same text with a whole file on disk is not written again, so ListsStamp stays the same
    // and written does not grow. The record is still renewed below, which starts the 24 hours
    // afresh.
    if (got->SHA256 != st.SHA256 || st.Count == 0 || !HaveList(src->ID)) {
      if (auto saved = SaveList(src->ID, got->list.Hashes, ctx.Stop); !saved) {
        // Count, SHA256 and Fetched are still those of the old copy, as the new one did not reach
        // the disk.
        st.LastError = saved.error().message();
        tried[src->ID] = st;
        errs.push_back(saved.error());
        continue;
      }
      ++out.written;
    }
    st.Count = static_cast<std::int64_t>(got->list.Hashes.size());
    st.Version = got->list.Version;
    st.From = got->From;
    st.SHA256 = got->SHA256;
    st.Fetched = st.LastTry;
    st.LastError.clear();
    st.TLDs = topTLDs(got->list.TLDs, 300);
    // Sums up the labels outside the first 300: with 302 labels, the two lowest counts are added
    // together here.
    st.TLDOthers = 0;
    for (const auto& [label, n] : got->list.TLDs)
      if (!st.TLDs.contains(label)) st.TLDOthers += n;
    tried[src->ID] = st;
    if (logf)
      logf(fmt::format("razariraz: {}: {} names from {} ({})", src->ID, st.Count, st.From, st.Version));
  }
  if (auto saved = SaveIndex(tried, ctx.Stop); !saved) errs.push_back(saved.error());
  // With no name service (offline), every mirror of every list fails the same way: said once.
  const bool unresolved =
      !errs.empty() && std::ranges::all_of(errs, [](const Error& e) { return Is(e, platform::kErrorNameNotResolved); });
  // One error of another kind is enough for the full joined text instead.
  if (unresolved) {
    out.err = Error(
        fmt::format("Could not resolve host for {} of {} lists (is this PC offline?)", errs.size(), tried.size()),
        platform::kErrorNameNotResolved);
  } else {
    out.err = JoinErrors(errs);
  }
  return out;
}

Result<Fetched> Store::Fetch(const platform::HttpContext& ctx, const Source& src, const SourceState& st,
                             const BytesFn& received) const {
  std::vector<Error> errs;
  for (const auto& url : src.URLs) {
    auto got = fetchFrom(ctx, url, src, st, received);
    if (got) return got;
    errs.push_back(got.error());
    // A refused list ends the search along with a stop or a passed deadline; other failures go on
    // to the next mirror.
    if (Is(got.error(), kListRefused) || ctx.Stop.stop_requested() ||
        std::chrono::steady_clock::now() >= ctx.Deadline)
      break;
  }
  if (errs.empty()) return Fail("no address to download from");
  // errs is not empty here, so there is an error to take. Update relies on the code kept below to
  // tell that the PC is offline.
  auto joined = *JoinErrors(errs);
  // The code of the first only when every mirror failed that way.
  if (!std::ranges::all_of(errs, [&](const Error& e) { return e.code() == errs.front().code(); }))
    joined = Error(joined.message());
  return Fail(std::move(joined));
}

// The calling thread runs the request, whose sink fills the pipe, while the parser thread drains
// it; at most 1 MiB waits in between. The results are judged only after both have ended.
Result<Fetched> Store::fetchFrom(const platform::HttpContext& ctx, std::string_view url, const Source& src,
                                 const SourceState& st, const BytesFn& received) const {
  std::string host = hostOfURL(url);
  // The scheme is matched in any letter case; an address without a host is refused before a thread
  // is started.
  if (!str::HasPrefixFold(url, "https://") || host.empty())
    return Fail(fmt::format("refusing to download from {}", Quote(url)));

  BytePipe pipe;
  Sha256 digest;
  std::int64_t total = 0;
  bool readerGone = false;
  Result<List> parsed = Fail("the list was not read");
  // Declared after pipe and parsed, which it uses by reference: locals are destroyed in reverse
  // order, so the thread is joined before they go.
  std::jthread parser([&] {
    parsed = ParseList([&](std::span<char> buf) { return pipe.Read(buf); }, src.MaxEntries);
    // Needed after success and failure alike, since a parser that returns early would leave the
    // sink blocked on a full pipe.
    pipe.ReaderGone();
  });

  platform::HttpOptions opts;
  opts.Timeout = o_.ExchangeLimit;
  opts.CheckRedirect = platform::HttpsOnlyRedirects(3);
  // One byte above the limit lets total pass kMaxBody, so the check below can tell a body of
  // 67108864 bytes, which is allowed, from a bigger one.
  opts.MaxBody = static_cast<std::size_t>(kMaxBody) + 1;
  opts.Sink = [&](std::string_view chunk) -> Status {
    // Hashes the text as it arrives, not the parsed names, so an edited remark in a list also
    // gives a new digest.
    digest.Add(chunk);
    total += static_cast<std::int64_t>(chunk.size());
    if (received) received(static_cast<std::int64_t>(chunk.size()));
    if (!pipe.Write(chunk)) {
      readerGone = true;
      return Fail("the list parser stopped reading", codes::kCancelled);
    }
    return {};
  };
  platform::HttpRequest req{"GET", std::string(url), {{"User-Agent", "veq-razariraz"}}, {}};
  auto resp = platform::HttpDo(ctx, req, opts);
  // Close before join: the parser ends only when its Read reports the end, so the other order
  // would hang. Until the join, parsed belongs to the parser thread.
  pipe.Close();
  parser.join();

  if (!resp) {
    // Here the request failed only because the sink gave up, so the parser's own error is the one
    // that tells why.
    if (readerGone && !parsed) return Fail(parsed.error());
    return Fail(resp.error().Wrap(host));
  }
  // Comes before the look at parsed, so an error page is reported by its HTTP status and not as a
  // bad list.
  if (resp->Status != 200) return Fail(fmt::format("{}: {}", host, statusText(*resp)));
  if (!parsed) return Fail(parsed.error());
  if (total > kMaxBody) return Fail(errRefused(fmt::format("bigger than {} MB", kMaxBody >> 20)));
  if (auto sane = Sane(static_cast<std::int64_t>(parsed->Hashes.size()), now(), src, st); !sane)
    return Fail(sane.error());
  return Fetched{std::move(*parsed), host, digest.Hex()};
}

Store::Loaded Store::LoadSet(const std::vector<std::string>& categories) const {
  // Grows by at least one source with every further round, so the loop ends.
  std::set<std::string> skip;
  for (;;) {
    Loaded out;
    std::vector<std::unique_ptr<ListFile>> files;
    std::vector<ListReader> readers;
    for (const auto& id : categories) {
      const auto& cats = catalog();
      auto it = std::find_if(cats.begin(), cats.end(), [&](const Category& c) { return c.ID == id; });
      if (it == cats.end()) continue;
      // The category's place in the catalog gives its bit: the first 1, the second 2, the third 4.
      // The byte has room for eight categories.
      auto bit = static_cast<std::uint8_t>(1u << (it - cats.begin()));
      // A source shared by two categories is opened once for each, because each reader carries a
      // single bit.
      for (const auto& s : it->Sources) {
        auto f = skip.contains(s.ID) ? Result<std::unique_ptr<ListFile>>(Fail("left out")) : openList(s.ID);
        if (!f) {
          out.leftOut.push_back(s.ID);
          continue;
        }
        // The reader keeps a bare pointer. It stays valid when the unique_ptr moves into files,
        // and files must live until merge is done.
        ListFile* raw = f->get();
        readers.push_back(ListReader{raw->Count(), bit, [raw] { return raw->next(); }});
        files.push_back(std::move(*f));
      }
    }
    out.set = merge(std::move(readers));
    bool again = false;
    // Damage may show only at a file's end, when its earlier hashes are already in the set. The
    // set is then dropped and built again without that file, which ends up in leftOut.
    for (const auto& f : files) {
      if (!f->err()) continue;
      skip.insert(f->ID());
      again = true;
    }
    if (!again) return out;
  }
}

}  // namespace veq::razariraz
