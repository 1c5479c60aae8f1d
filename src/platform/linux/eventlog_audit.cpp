// fanotify groups of the object-access source: one with file ids for reads, writes and closes on
// the audited files themselves, one reporting directory entries (delete, rename) on their folders.
#include "platform/linux/eventlog_audit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/audited_files.h"
#include "platform/linux/eventlog_store.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {
namespace {

constexpr std::string_view kFileSystemSubcategory = "{0CCE921D-69AE-11D9-BED3-505054503030}";
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2, kExecute = 0x20, kDelete = 0x10000;

// The bytes of a file handle, as fanotify reports it and name_to_handle_at gives it.
using HandleKey = std::string;

std::optional<HandleKey> handleOf(const std::string& path) {
  struct {
    file_handle fh;
    unsigned char bytes[MAX_HANDLE_SZ];
  } h;
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mount = 0;
  if (name_to_handle_at(AT_FDCWD, path.c_str(), &h.fh, &mount, 0) != 0) return std::nullopt;
  HandleKey k(reinterpret_cast<const char*>(&h.fh.handle_type), sizeof h.fh.handle_type);
  k.append(reinterpret_cast<const char*>(h.fh.f_handle), h.fh.handle_bytes);
  return k;
}

HandleKey keyOf(const file_handle* fh) {
  HandleKey k(reinterpret_cast<const char*>(&fh->handle_type), sizeof fh->handle_type);
  k.append(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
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

class Source final : public AuditSource {
 public:
  Source() {
    files_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID, O_RDONLY | O_LARGEFILE);
    dirs_ = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET,
                          O_RDONLY | O_LARGEFILE);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (files_ < 0 || dirs_ < 0 || stop_ < 0 || inotify_ < 0) return;
    (void)MkdirAll(WinPathOf(MachineRoot() + "/eventlog"));  // the list's folder; failure shows below
    if (inotify_add_watch(inotify_, (MachineRoot() + "/eventlog").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return;
    reload();
    thread_ = std::jthread([this](std::stop_token) { loop(); });
  }
  ~Source() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {files_, dirs_, stop_, inotify_})
      if (fd >= 0) close(fd);
  }

 private:
  // Takes in the list: new files get marks, dropped ones are forgotten.
  void reload() {
    auto list = ReadAuditedFiles();
    if (!list) return;
    std::map<HandleKey, Watched> next;
    for (const auto& f : *list) {
      struct stat st;
      if (lstat(f.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f.Dev || st.st_ino != f.Ino) continue;
      auto k = handleOf(f.Path);
      if (!k) continue;
      if (!watched_.contains(*k)) {
        if (fanotify_mark(files_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW,
                          FAN_ACCESS | FAN_MODIFY | FAN_OPEN_EXEC | FAN_CLOSE, AT_FDCWD, f.Path.c_str()) != 0)
          continue;
      }
      markDir(parentOf(f.Path));
      next[*k] = {f.Path, f.Dev, f.Ino, f.Mask};
    }
    watched_ = std::move(next);
  }

  void markDir(const std::string& dir) {
    auto k = handleOf(dir);
    if (!k) return;
    dirPaths_[*k] = dir;
    if (markedDirs_.insert(*k).second)
      (void)fanotify_mark(dirs_, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, FAN_DELETE | FAN_RENAME | FAN_ONDIR, AT_FDCWD,
                          dir.c_str());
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
    std::string sid, name, domain;
    if (auto uid = effectiveUid(pid)) {
      sid = SidOfUid(*uid);
      if (auto a = LookupSid(sid)) {
        name = a->name;
        domain = a->domain;
      }
    }
    EventRecordSpec e;
    e.Provider = "Microsoft-Windows-Security-Auditing";
    e.EventID = 4663;
    e.Version = 1;
    e.Task = 12800;
    e.Keywords = 0x8000000000000000ull | kKeywordAuditSuccess;
    e.ProcessID = 4;
    e.Data = {{"SubjectUserSid", sid},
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
    (void)AppendRecord("Security", e);  // a full disk loses the record, as a full log would
  }

  static std::string accessList(std::uint32_t access) {
    std::vector<std::string> parts;
    if (access & kReadData) parts.push_back("%%4416");
    if (access & kWriteData) parts.push_back("%%4417");
    if (access & kExecute) parts.push_back("%%4421");
    if (access & kDelete) parts.push_back("%%1537");
    return str::Join(parts, "\n\t\t\t\t");
  }

  static std::optional<std::uint32_t> effectiveUid(std::uint32_t pid) {
    auto text = ReadFile(WinPathOf(fmt::format("/proc/{}/status", pid)));
    if (!text) return std::nullopt;
    for (auto& line : str::Split(*text, "\n")) {
      if (!line.starts_with("Uid:")) continue;
      auto f = str::Fields(line.substr(4));
      if (f.size() >= 2 && str::IsDigits(f[1])) return static_cast<std::uint32_t>(std::stoul(f[1]));
    }
    return std::nullopt;
  }

  void loop() {
    for (;;) {
      pollfd fds[4] = {{files_, POLLIN, 0}, {dirs_, POLLIN, 0}, {inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[3].revents) return;
      if (fds[2].revents) {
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
      if (fds[0].revents) readFiles();
      if (fds[1].revents) readDirs();
    }
  }

  void readFiles() {
    alignas(fanotify_event_metadata) char buf[16384];
    for (;;) {
      ssize_t n = read(files_, buf, sizeof buf);
      if (n <= 0) return;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION) return;
        const file_handle* fh = nullptr;
        for (auto* p = reinterpret_cast<char*>(m + 1); p < reinterpret_cast<char*>(m) + m->event_len;) {
          auto* info = reinterpret_cast<fanotify_event_info_header*>(p);
          if (info->len == 0) break;
          if (info->info_type == FAN_EVENT_INFO_TYPE_FID)
            fh = reinterpret_cast<const file_handle*>(reinterpret_cast<fanotify_event_info_fid*>(p)->handle);
          p += info->len;
        }
        if (!fh) continue;
        auto key = keyOf(fh);
        auto it = watched_.find(key);
        if (it == watched_.end()) continue;
        auto pid = static_cast<std::uint32_t>(m->pid);
        std::uint32_t access = 0;
        if (m->mask & FAN_ACCESS) access |= kReadData;
        if (m->mask & FAN_OPEN_EXEC) access |= kExecute;
        if (m->mask & FAN_MODIFY) access |= kWriteData;
        access &= it->second.mask;
        // One record per kind of access for each open of the file by a process.
        auto& said = said_[{pid, key}];
        std::uint32_t fresh = access & ~said;
        said |= access;
        if (fresh) report(pid, it->second.path, fresh);
        if (m->mask & FAN_CLOSE) said_.erase({pid, key});
      }
    }
  }

  void readDirs() {
    alignas(fanotify_event_metadata) char buf[16384];
    for (;;) {
      ssize_t n = read(dirs_, buf, sizeof buf);
      if (n <= 0) return;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->vers != FANOTIFY_METADATA_VERSION) return;
        const file_handle* child = nullptr;
        std::string newDir, newName;
        for (auto* p = reinterpret_cast<char*>(m + 1); p < reinterpret_cast<char*>(m) + m->event_len;) {
          auto* info = reinterpret_cast<fanotify_event_info_header*>(p);
          if (info->len == 0) break;
          auto* fid = reinterpret_cast<fanotify_event_info_fid*>(p);
          auto* fh = reinterpret_cast<const file_handle*>(fid->handle);
          if (info->info_type == FAN_EVENT_INFO_TYPE_FID) child = fh;
          if (info->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
            auto d = dirPaths_.find(keyOf(fh));
            if (d != dirPaths_.end()) newDir = d->second;
            newName = reinterpret_cast<const char*>(fh->f_handle) + fh->handle_bytes;
          }
          p += info->len;
        }
        if (!child) continue;
        auto it = watched_.find(keyOf(child));
        if (it == watched_.end()) continue;
        auto pid = static_cast<std::uint32_t>(m->pid);
        std::string was = it->second.path;
        if (it->second.mask & kDelete) report(pid, was, kDelete);
        if (m->mask & FAN_DELETE) {
          MoveAuditedFile(it->second.dev, it->second.ino, "");
          watched_.erase(it);
        } else if (m->mask & FAN_RENAME) {
          // The file keeps its audit entry under the new name; a folder not watched yet is
          // looked up through the name now bound to the file.
          std::string now = newDir.empty() ? std::string() : newDir + "/" + newName;
          if (now.empty()) {
            now = findRenamed(it->second);
          }
          if (!now.empty()) {
            it->second.path = now;
            markDir(parentOf(now));
            MoveAuditedFile(it->second.dev, it->second.ino, now);
          }
        }
      }
    }
  }

  // After a move into a folder we do not watch: nothing names the new folder but its handle,
  // which we do not open; the list keeps the old path until the file's SACL is written again.
  static std::string findRenamed(const Watched&) { return {}; }

  int files_ = -1, dirs_ = -1, stop_ = -1, inotify_ = -1;
  std::map<HandleKey, Watched> watched_;
  std::map<HandleKey, std::string> dirPaths_;
  std::set<HandleKey> markedDirs_;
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

std::shared_ptr<AuditSource> AuditSource::Acquire() {
  std::lock_guard lock(g_mu);
  if (auto s = g_source.lock()) return s;
  std::shared_ptr<AuditSource> s = std::make_shared<Source>();
  g_source = s;
  return s;
}

}  // namespace veq::platform::linux_impl
