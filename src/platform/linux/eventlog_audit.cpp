// fanotify groups of the object-access source: one with file ids for reads, writes and closes on
// the audited files themselves, one reporting directory entries (delete, rename) on their folders
// and, on audited folders, accesses to the files inside by folder and name.
#include "platform/linux/eventlog_audit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/timeline.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/audited_files.h"
#include "platform/linux/eventlog_store.h"
#include "platform/linux/fanotify_group.h"
#include "platform/linux/model.h"
#include "platform/linux/nolinks.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {
namespace {

constexpr std::string_view kFileSystemSubcategory = "{0CCE921D-69AE-11D9-BED3-505054503030}";
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4, kExecute = 0x20, kDelete = 0x10000;

// The bytes of a file handle, as fanotify reports it and name_to_handle_at gives it.
using HandleKey = std::string;

// The handle of a path (a folder's), or of the object behind a descriptor when path is "".
std::optional<HandleKey> handleOf(const std::string& path, int fd = AT_FDCWD) {
  struct {
    file_handle fh;
    unsigned char bytes[MAX_HANDLE_SZ];
  } h;
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (name_to_handle_at(fd, path.c_str(), &h.fh, &mount, path.empty() ? AT_EMPTY_PATH : 0) != 0) return std::nullopt;
  HandleKey k(reinterpret_cast<const char*>(&h.fh.handle_type), sizeof h.fh.handle_type);
  k.append(reinterpret_cast<const char*>(h.fh.f_handle), h.fh.handle_bytes);
  return k;
}

std::string parentOf(const std::string& p) {
  auto s = p.find_last_of('/');
  return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

struct Watched {
  std::string path;
  std::uint64_t dev = 0, ino = 0;
  std::uint32_t mask = 0;
};

// A folder whose files are audited: the masks of its own files and of those further down, and
// the folder's own (what it inherited: entries made in it are writes to it).
struct WatchedFolder {
  std::string path;
  std::uint32_t children = 0, below = 0, self = 0;
};

// Accesses to the files of an audited folder; new or moved-in subfolders when it hands its
// entries down.
constexpr std::uint64_t kFolderMarks = FAN_ACCESS | FAN_MODIFY | FAN_OPEN_EXEC | FAN_CLOSE | FAN_EVENT_ON_CHILD;
constexpr std::uint64_t kTreeMarks = FAN_CREATE | FAN_MOVED_TO | FAN_ONDIR;
// Folders of one tree marked at most; a bigger tree is watched in part.
constexpr std::size_t kTreeFolders = 4096;

class Source final : public AuditSource {
 public:
  Source() = default;
  Status Start() {
    // Unlimited queues: a full queue would drop accesses without a record.
    files_ = MakeFanotifyGroup(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID | FAN_UNLIMITED_QUEUE,
                               O_RDONLY | O_LARGEFILE);
    if (files_ < 0) return Fail(OsError("watch the audited files", ""));
    dirs_ = MakeFanotifyGroup(
        FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET | FAN_UNLIMITED_QUEUE,
        O_RDONLY | O_LARGEFILE);
    if (dirs_ < 0) return Fail(OsError("watch the audited files' folders", ""));
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    drain_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0 || drain_ < 0) return Fail(OsError("watch the audited files", ""));
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return Fail(OsError("watch the list of audited files", ""));
    if (auto s = MkdirAll(WinPathOf(MachineRoot() + "/eventlog")); !s) return Fail(s.error());
    if (inotify_add_watch(inotify_, (MachineRoot() + "/eventlog").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
      return Fail(OsError("watch the list of audited files", MachineRoot() + "/eventlog"));
    reload();
    thread_ = std::jthread([this](std::stop_token) { loop(); });
    return {};
  }
  void Drain() override { drain(std::nullopt); }
  // The list changes reach the loop before the drain's signal, and the loop takes in a changed list
  // before it answers a drain.
  void TakeIn() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  std::optional<AccessTiming> TimingOf(std::uint64_t recordId) const override {
    std::lock_guard lock(drainMu_);
    auto it = std::find_if(timings_.begin(), timings_.end(), [&](const auto& t) { return t.first == recordId; });
    if (recordId == 0 || it == timings_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Error> Failure() const override {
    std::lock_guard lock(drainMu_);
    return failure_;
  }
  // Makes the source stop working, as a group that can no longer be read would.
  void StopWorking(Error why) {
    fail(std::move(why));
    std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
  }
  // The subscriber's signal, set when the source writes a record and when it stops working.
  void WakeSubscriber(int fd) {
    std::lock_guard lock(drainMu_);
    int mine = dup(fd);
    if (mine < 0) return;  // that subscriber then learns of a failure at its next pull
    wakes_.push_back(mine);
    if (failure_) notifyOne(mine);
  }

  ~Source() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {files_, dirs_, stop_, drain_, inotify_})
      if (fd >= 0) close(fd);
    for (int fd : wakes_) close(fd);
  }

 private:
  void drain(std::optional<std::chrono::steady_clock::time_point> until) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(drainMu_);
    if (failure_) return;
    // The ticket is taken before the signal: a pass that reads the signal answers every ticket
    // taken by then, and takes in the list and the events after it read it.
    const std::uint64_t want = ++asked_;
    std::uint64_t one = 1;
    (void)!write(drain_, &one, sizeof one);
    auto done = [&] { return drained_ >= want || failure_.has_value(); };
    if (until) (void)drainCv_.wait_until(lock, *until, done);
    else drainCv_.wait(lock, done);
  }

  // Takes in the list: new files get marks, dropped ones are forgotten.
  void reload() {
    auto list = ReadAuditedFiles();
    if (!list) return;
    std::map<HandleKey, Watched> next;
    for (const auto& f : *list) {
      // The listed file itself, reached without a link on any step: a link at its path or on the
      // way is opened as the link or not at all, and another file there has another identity;
      // none is marked.
      int fd = OpenNoLinks(f.Path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct Closer {
        int fd;
        ~Closer() { close(fd); }
      } closer{fd};
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f.Dev || st.st_ino != f.Ino) continue;
      auto k = handleOf("", fd);
      if (!k) continue;
      if (!watched_.contains(*k)) {
        if (fanotify_mark(files_, FAN_MARK_ADD, FAN_ACCESS | FAN_MODIFY | FAN_OPEN_EXEC | FAN_CLOSE, AT_FDCWD,
                          fmt::format("/proc/self/fd/{}", fd).c_str()) != 0)
          continue;
      }
      markDir(parentOf(f.Path));
      next[*k] = {f.Path, f.Dev, f.Ino, f.Mask};
    }
    watched_ = std::move(next);
    reloadFolders();
  }

  // The audited folders, and below those that hand their entries down, every folder of the tree.
  void reloadFolders() {
    auto list = ReadAuditedFolders();
    if (!list) return;
    std::map<HandleKey, WatchedFolder> next;
    for (const auto& f : *list) {
      int fd = OpenNoLinks(f.Path, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      bool same = fstat(fd, &st) == 0 && st.st_dev == f.Dev && st.st_ino == f.Ino;
      close(fd);
      if (!same) continue;
      std::size_t budget = kTreeFolders;
      markFolder(next, f.Path, {f.Path, f.Children, f.Below, 0}, budget);
    }
    // Folders no longer audited lose their marks; one that moved keeps it, unreported.
    for (const auto& [k, w] : folderMarks_)
      if (!next.contains(k) && handleOf(w.path) == k)
        (void)fanotify_mark(dirs_, FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW, kFolderMarks | FAN_CREATE | FAN_MOVED_TO,
                            AT_FDCWD, w.path.c_str());
    folderMarks_ = std::move(next);
  }

  // Marks the folder and, when it hands entries down, its subfolders (links not followed).
  void markFolder(std::map<HandleKey, WatchedFolder>& into, const std::string& path, WatchedFolder w,
                  std::size_t& budget) {
    if (budget == 0) return;
    // Marked and listed only when reached without a link: a link swapped in never shows another
    // folder.
    int fd = OpenNoLinks(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
      close(fd);
      return;
    }
    struct Lister {
      DIR* d;
      ~Lister() {
        if (d) closedir(d);
      }
    } lister{d};
    auto k = handleOf("", fd);
    if (!k) return;
    auto& have = into[*k];
    have.path = path;
    have.children |= w.children;
    have.below |= w.below;
    have.self |= w.self;
    --budget;
    std::uint64_t mask = kFolderMarks | (have.below ? kTreeMarks : 0);
    if (fanotify_mark(dirs_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, fmt::format("/proc/self/fd/{}", fd).c_str()) !=
        0) {
      into.erase(*k);
      return;
    }
    if (!w.below) return;
    std::vector<std::string> subs;
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string sub = path + "/" + e->d_name;
      struct stat st;
      if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && lstat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        subs.push_back(std::move(sub));
    }
    closedir(std::exchange(lister.d, nullptr));  // not held open down the tree
    for (const auto& s : subs) markFolder(into, s, {s, w.below, w.below, w.below}, budget);
  }

  // The folder of an audited file, reached without a link, as the file was.
  void markDir(const std::string& dir) {
    int fd = OpenNoLinks(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    auto k = handleOf("", fd);
    if (k) {
      dirPaths_[*k] = dir;
      if (markedDirs_.insert(*k).second)
        (void)fanotify_mark(dirs_, FAN_MARK_ADD, FAN_DELETE | FAN_RENAME | FAN_ONDIR, AT_FDCWD,
                            fmt::format("/proc/self/fd/{}", fd).c_str());
    }
    close(fd);
  }

  bool auditing() {
    struct stat st;
    std::string file = MachineRoot() + "/auditpolicy.json";
    if (stat(file.c_str(), &st) != 0) return false;
    if (st.st_ino != policyIno_ || st.st_mtim.tv_sec != policyTime_.tv_sec ||
        st.st_mtim.tv_nsec != policyTime_.tv_nsec || st.st_size != policySize_) {
      policyIno_ = st.st_ino;
      policyTime_ = st.st_mtim;
      policySize_ = st.st_size;
      policyOn_ = false;
      auto text = ReadFile(WinPathOf(file));
      if (text) {
        auto j = jsonx::Parse(*text);
        if (j && j->is_object()) {
          for (auto it = j->begin(); it != j->end(); ++it)
            if (str::EqualFold(it.key(), kFileSystemSubcategory) && it.value().is_number_unsigned())
              policyOn_ = (it.value().template get<std::uint32_t>() & 1u) != 0;
        }
      }
    }
    return policyOn_;
  }

  void report(std::uint32_t pid, const std::string& hostPath, std::uint32_t access) {
    if (!auditing()) return;
    std::string image;
    {
      char buf[4096];
      ssize_t n = readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
      if (n > 0) {
        std::string host(buf, static_cast<std::size_t>(n));
        if (host.ends_with(" (deleted)")) host.resize(host.size() - 10);
        image = WinPathOf(host);
      }
    }
    Sid sid;
    std::string name, domain;
    if (auto uid = effectiveUid(pid)) {
      sid = SidOfUid(*uid);
      if (auto a = LookupSid(sid)) {
        name = a->name;
        domain = a->domain;
      }
    }
    const std::int64_t named = MonoNs();
    EventRecordData e;
    e.Provider = "Microsoft-Windows-Security-Auditing";
    e.EventID = 4663;
    e.Version = 1;
    e.Task = 12800;
    e.Keywords = 0x8000000000000000ull | kKeywordAuditSuccess;
    e.ProcessID = 4;
    e.Data = {{"SubjectUserSid", sid.str()},
              {"SubjectUserName", name},
              {"SubjectDomainName", domain},
              {"SubjectLogonId", "0x3e7"},
              {"ObjectServer", "Security"},
              {"ObjectType", "File"},
              {"ObjectName", WinPathOf(hostPath)},
              {"HandleId", "0x0"},
              {"AccessList", accessList(access)},
              {"AccessMask", fmt::format("0x{:x}", access)},
              {"ProcessId", fmt::format("0x{:x}", pid)},
              {"ProcessName", image},
              {"ResourceAttributes", ""}};
    auto id = AppendRecord("Security", e);  // a full disk loses the record, as a full log would
    if (!id) return;
    std::lock_guard lock(drainMu_);
    timings_[timingNext_] = {*id, {seen_, named, MonoNs()}};
    timingNext_ = (timingNext_ + 1) % timings_.size();
    // The subscribers in this process hear of the record now, not once the channel's watch saw
    // the file change (it still tells them of records other writers add).
    for (int fd : wakes_) notifyOne(fd);
  }

  static std::string accessList(std::uint32_t access) {
    std::vector<std::string> parts;
    if (access & kReadData) parts.push_back("%%4416");
    if (access & kWriteData) parts.push_back("%%4417");
    if (access & kAppendData) parts.push_back("%%4418");
    if (access & kExecute) parts.push_back("%%4421");
    if (access & kDelete) parts.push_back("%%1537");
    return str::Join(parts, "\n\t\t\t\t");
  }

  static std::optional<std::uint32_t> effectiveUid(std::uint32_t pid) {
    // The host's own file, read as it is: no drive path to resolve on the way.
    int fd = open(fmt::format("/proc/{}/status", pid).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    for (auto& line : str::Split(text, "\n")) {
      if (!line.starts_with("Uid:")) continue;
      auto f = str::Fields(line.substr(4));
      if (f.size() >= 2 && str::IsDigits(f[1])) return static_cast<std::uint32_t>(std::stoul(f[1]));
    }
    return std::nullopt;
  }

  static void notifyOne(int fd) {
    std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  // The source stops working: every subscriber is told, and nobody waits on a drain.
  void fail(Error e) {
    std::lock_guard lock(drainMu_);
    if (failure_) return;
    failure_ = e.Wrap("the object-access source stopped");
    for (int fd : wakes_) notifyOne(fd);
    drainCv_.notify_all();
  }

  void loop() {
    for (;;) {
      pollfd fds[5] = {{files_, POLLIN, 0}, {dirs_, POLLIN, 0}, {inotify_, POLLIN, 0}, {stop_, POLLIN, 0},
                       {drain_, POLLIN, 0}};
      if (poll(fds, 5, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(OsError("wait for file accesses", ""));
      }
      for (const auto& p : fds)
        if (p.revents & (POLLERR | POLLNVAL)) return fail(Error("wait for file accesses: a descriptor failed"));
      if (fds[3].revents) return;
      // A drain asked for is read first, with the tickets it answers: a list changed before a
      // ticket was taken has its change queued by then, and is taken in below.
      std::optional<std::uint64_t> answers;
      if (fds[4].revents) {
        std::uint64_t v = 0;
        (void)!read(drain_, &v, sizeof v);
        std::lock_guard lock(drainMu_);
        answers = asked_;
      }
      if (fds[2].revents || answers) takeInList();
      if (fds[0].revents || answers)
        if (auto s = readFiles(); !s) return fail(s.error());
      if (fds[1].revents || answers)
        if (auto s = readDirs(); !s) return fail(s.error());
      if (answers) {
        std::lock_guard lock(drainMu_);
        drained_ = std::max(drained_, *answers);
        drainCv_.notify_all();
      }
    }
  }

  // Reads the list's change notices; a changed list is taken in.
  void takeInList() {
    alignas(inotify_event) char buf[4096];
    bool listChanged = false;
    for (;;) {
      ssize_t n = read(inotify_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::strcmp(ev->name, "audited.json") == 0) listChanged = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (listChanged) reload();
  }

  // One event of a read buffer, copied out field by field: events with names are not aligned.
  struct RawEvent {
    fanotify_event_metadata md{};
    std::optional<HandleKey> fid;       // the object itself (or the child for directory events)
    std::optional<HandleKey> newDir;    // FAN_RENAME: the folder it went to
    std::string newName;
    std::optional<HandleKey> dir;       // the folder of the object, with its name there
    std::string name;
  };

  static std::vector<RawEvent> split(const char* buf, std::size_t n) {
    std::vector<RawEvent> out;
    std::size_t at = 0;
    while (at + sizeof(fanotify_event_metadata) <= n) {
      RawEvent e;
      std::memcpy(&e.md, buf + at, sizeof e.md);
      if (e.md.vers != FANOTIFY_METADATA_VERSION || e.md.event_len < sizeof e.md || at + e.md.event_len > n) break;
      std::size_t p = at + e.md.metadata_len;
      const std::size_t end = at + e.md.event_len;
      while (p + sizeof(fanotify_event_info_header) <= end) {
        fanotify_event_info_header h;
        std::memcpy(&h, buf + p, sizeof h);
        if (h.len < sizeof h || p + h.len > end) break;
        // fanotify_event_info_fid: header, fsid, then a file_handle (and for *_DFID_NAME a name).
        std::size_t fhAt = p + sizeof(fanotify_event_info_header) + sizeof(__kernel_fsid_t);
        if (fhAt + sizeof(file_handle) <= p + h.len) {
          file_handle fh;
          std::memcpy(&fh, buf + fhAt, sizeof fh);
          std::size_t bytesAt = fhAt + sizeof(file_handle);
          if (bytesAt + fh.handle_bytes <= p + h.len) {
            HandleKey k(reinterpret_cast<const char*>(&fh.handle_type), sizeof fh.handle_type);
            k.append(buf + bytesAt, fh.handle_bytes);
            if (h.info_type == FAN_EVENT_INFO_TYPE_FID) e.fid = k;
            if (h.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) {
              e.dir = k;
              std::size_t nameAt = bytesAt + fh.handle_bytes;
              std::string_view rest(buf + nameAt, p + h.len - nameAt);
              e.name = std::string(rest.substr(0, rest.find('\0')));
            }
            if (h.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
              e.newDir = k;
              std::size_t nameAt = bytesAt + fh.handle_bytes;
              std::string_view rest(buf + nameAt, p + h.len - nameAt);
              e.newName = std::string(rest.substr(0, rest.find('\0')));
            }
          }
        }
        p += h.len;
      }
      at += e.md.event_len;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Reads what a group queued; an error once events were lost or can't be read.
  static Result<std::optional<std::vector<RawEvent>>> readGroup(int group, char* buf, std::size_t size) {
    ssize_t n = read(group, buf, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::optional<std::vector<RawEvent>>{};
      return Fail(OsError("read file accesses", ""));
    }
    if (n == 0) return std::optional<std::vector<RawEvent>>{};
    auto events = split(buf, static_cast<std::size_t>(n));
    for (const auto& e : events)
      if (e.md.mask & FAN_Q_OVERFLOW) return Fail("read file accesses: the kernel's queue overflowed and lost some");
    return std::optional<std::vector<RawEvent>>{std::move(events)};
  }

  Status readFiles() {
    char buf[16384];
    for (;;) {
      auto got = readGroup(files_, buf, sizeof buf);
      if (!got) return Fail(got.error());
      if (!*got) return {};
      seen_ = MonoNs();
      for (const auto& e : **got) {
        if (!e.fid) continue;
        auto it = watched_.find(*e.fid);
        if (it == watched_.end()) continue;
        auto pid = static_cast<std::uint32_t>(e.md.pid);
        std::uint32_t access = 0;
        if (e.md.mask & FAN_ACCESS) access |= kReadData;
        if (e.md.mask & FAN_OPEN_EXEC) access |= kExecute;
        if (e.md.mask & FAN_MODIFY) access |= kWriteData;
        access &= it->second.mask;
        // One record per kind of access for each open of the file by a process. The kernel
        // merges queued events of one process on one file, so a close may stand before or after
        // the accesses it came with: forgetting on both sides reports an access twice at worst,
        // never not at all.
        if (said_.size() > 65536) said_.clear();
        if (e.md.mask & FAN_CLOSE) said_.erase({pid, *e.fid});
        auto& said = said_[{pid, *e.fid}];
        std::uint32_t fresh = access & ~said;
        said |= access;
        // A read and a write merged into one event are still two accesses, each with its record.
        for (std::uint32_t bit : {kReadData, kExecute, kWriteData})
          if (fresh & bit) report(pid, it->second.path, bit);
        if (e.md.mask & FAN_CLOSE) said_.erase({pid, *e.fid});
      }
    }
  }

  Status readDirs() {
    char buf[16384];
    for (;;) {
      auto got = readGroup(dirs_, buf, sizeof buf);
      if (!got) return Fail(got.error());
      if (!*got) return {};
      seen_ = MonoNs();
      for (const auto& e : **got) {
        folderAccess(e);
        if (!(e.md.mask & (FAN_DELETE | FAN_RENAME))) continue;
        if (!e.fid) continue;
        auto it = watched_.find(*e.fid);
        if (it == watched_.end()) continue;
        auto pid = static_cast<std::uint32_t>(e.md.pid);
        if (it->second.mask & kDelete) report(pid, it->second.path, kDelete);
        if (e.md.mask & FAN_DELETE) {
          MoveAuditedFile(it->second.dev, it->second.ino, "");
          watched_.erase(it);
        } else if (e.md.mask & FAN_RENAME) {
          // The file keeps its audit entry under its new name. A folder we do not watch is known
          // only by its handle, which we do not open: the file's old path then stays listed.
          auto d = e.newDir ? dirPaths_.find(*e.newDir) : dirPaths_.end();
          if (d != dirPaths_.end() && !e.newName.empty()) {
            std::string now = d->second + "/" + e.newName;
            it->second.path = now;
            MoveAuditedFile(it->second.dev, it->second.ino, now);
          }
        }
      }
    }
  }

  // An event of the folders' group on a file (or folder) inside an audited folder.
  void folderAccess(const RawEvent& e) {
    if (!e.dir || e.name.empty() || e.name == ".") return;
    auto d = folderMarks_.find(*e.dir);
    if (d == folderMarks_.end()) return;
    const std::string path = d->second.path + "/" + e.name;
    if (e.md.mask & (FAN_CREATE | FAN_MOVED_TO)) {
      // A file made or renamed into the folder writes to the folder; a folder made in it appends.
      std::uint32_t add = (e.md.mask & FAN_ONDIR) ? kAppendData : kWriteData;
      if (d->second.self & add) report(static_cast<std::uint32_t>(e.md.pid), d->second.path, add);
    }
    if (e.md.mask & FAN_ONDIR) {
      // A folder made or moved into a tree takes the tree's entries.
      std::size_t budget = kTreeFolders > folderMarks_.size() ? kTreeFolders - folderMarks_.size() : 0;
      if ((e.md.mask & (FAN_CREATE | FAN_MOVED_TO)) && d->second.below) {
        const std::uint32_t below = d->second.below;
        markFolder(folderMarks_, path, {path, below, below, below}, budget);
      }
      return;
    }
    // A listed file has its own marks and records.
    if (!e.fid || watched_.contains(*e.fid)) return;
    std::uint32_t access = 0;
    if (e.md.mask & FAN_ACCESS) access |= kReadData;
    if (e.md.mask & FAN_OPEN_EXEC) access |= kExecute;
    if (e.md.mask & FAN_MODIFY) access |= kWriteData;
    access &= d->second.children;
    auto pid = static_cast<std::uint32_t>(e.md.pid);
    // As for listed files: one record per kind of access for each open.
    if (said_.size() > 65536) said_.clear();
    if (e.md.mask & FAN_CLOSE) said_.erase({pid, *e.fid});
    auto& said = said_[{pid, *e.fid}];
    std::uint32_t fresh = access & ~said;
    said |= access;
    for (std::uint32_t bit : {kReadData, kExecute, kWriteData})
      if (fresh & bit) report(pid, path, bit);
    if (e.md.mask & FAN_CLOSE) said_.erase({pid, *e.fid});
  }

  int files_ = -1, dirs_ = -1, stop_ = -1, drain_ = -1, inotify_ = -1;
  mutable std::mutex drainMu_;  // also the failure, the wakes and the timings
  std::optional<Error> failure_;
  static constexpr std::size_t kTimingsKept = 1024;
  // The newest records' timings by record id (0: an empty slot), oldest out first, in one block
  // made with the source: a table of nodes would leave a small block per record among the freed
  // work of each catch.
  std::vector<std::pair<std::uint64_t, AccessTiming>> timings_ =
      std::vector<std::pair<std::uint64_t, AccessTiming>>(kTimingsKept);
  std::size_t timingNext_ = 0;
  std::int64_t seen_ = 0;                          // when the batch being reported was read
  std::vector<int> wakes_;
  std::condition_variable drainCv_;
  std::uint64_t asked_ = 0;    // drain tickets given out
  std::uint64_t drained_ = 0;  // the newest ticket answered
  std::map<HandleKey, Watched> watched_;
  std::map<HandleKey, std::string> dirPaths_;
  std::set<HandleKey> markedDirs_;
  std::map<HandleKey, WatchedFolder> folderMarks_;
  std::map<std::pair<std::uint32_t, HandleKey>, std::uint32_t> said_;
  ino_t policyIno_ = 0;
  timespec policyTime_{};
  off_t policySize_ = -1;
  bool policyOn_ = false;
  std::jthread thread_;
};

std::mutex g_mu;
std::weak_ptr<AuditSource> g_source;

}  // namespace

void StopObjectAccessSourceForTests() {
  std::shared_ptr<AuditSource> s;
  {
    std::lock_guard lock(g_mu);
    s = g_source.lock();
  }
  if (s) static_cast<Source*>(s.get())->StopWorking(Error("stopped by a test"));
}

void TakeInAuditedList() {
  if (auto s = AuditSource::Current()) static_cast<Source*>(s.get())->TakeIn();
}

std::shared_ptr<AuditSource> AuditSource::Current() {
  std::lock_guard lock(g_mu);
  return g_source.lock();
}

Result<std::shared_ptr<AuditSource>> AuditSource::Acquire(int wakeFd) {
  std::lock_guard lock(g_mu);
  if (auto s = g_source.lock(); s && !s->Failure()) {
    static_cast<Source*>(s.get())->WakeSubscriber(wakeFd);
    return s;
  }
  auto s = std::make_shared<Source>();
  if (auto started = s->Start(); !started) return Fail(started.error());
  s->WakeSubscriber(wakeFd);
  g_source = s;
  return std::shared_ptr<AuditSource>(s);
}

}  // namespace veq::platform::linux_impl
