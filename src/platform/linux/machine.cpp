/*
 * Finds the folder that stands for the machine, has its image built on first use, and translates
 * paths between Windows and host form. HostPath calls EnsureMachine for drive C: and for shadow
 * copies, and WinPathOf goes the other way. The root and its ready flag live in the current
 * Machine object, which a ScopedMachine can swap for a fresh one.
 */
#include "platform/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "platform/linux/image.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/nolinks.h"
#include "platform/linux/oserror.h"

namespace veq::platform {
namespace {

using linux_impl::CurrentMachine;
using linux_impl::Machine;

// Never destroyed: a thread that a program leaves behind at its exit (a call stuck in a model
// that it gave up waiting for) may still ask for the machine while static objects are destroyed.
std::atomic<std::shared_ptr<Machine>>& current() {
  static NoDestructor<std::atomic<std::shared_ptr<Machine>>> m(std::make_shared<Machine>());
  return *m;
}

// An empty VEQ_MACHINE_ROOT counts as unset. The account database is asked only when HOME gives
// nothing.
std::string defaultRoot() {
  if (const char* env = std::getenv("VEQ_MACHINE_ROOT"); env && *env) return env;
  if (geteuid() == 0) return "/var/lib/veq/machine";
  const char* home = std::getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    if (passwd* pw = getpwuid(geteuid())) h = pw->pw_dir;
  }
  return h + "/.local/share/veq/machine";
}

std::string currentRoot() {
  // Trailing slashes go, so "/tmp/m/" and "/tmp/m" are one root to the comparisons in MachineRoot
  // and EnsureMachine; a lone "/" stays.
  std::string r = defaultRoot();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// Finds `name` in host folder `dir`, exactly or else ignoring case. The folder is listed only when
// it is reached from `base` without a link: a person's link must never make the system list
// another account's folder.
std::string matchComponent(const std::string& base, const std::string& dir, const std::string& name) {
  struct stat st;
  std::string exact = dir + "/" + name;
  // lstat does not follow the last component, so a dangling link still counts as an exact match.
  if (lstat(exact.c_str(), &st) == 0) return name;
  int fd = linux_impl::OpenBeneath(base, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* d = fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(fd);
    return name;
  }
  std::string found = name;
  std::string folded = str::FoldCase(name);
  // If several entries differ only in case, the first in directory order wins.
  while (dirent* e = readdir(d)) {
    if (str::FoldCase(e->d_name) == folded) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

struct ShadowDevice {
  unsigned number = 0;
  std::size_t length = 0;  // of "GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>"
};

// "GLOBALROOT\Device\HarddiskVolumeShadowCopy<n>" at the start of a path (the "\\?\" taken off),
// followed by nothing or a backslash.
std::optional<ShadowDevice> shadowCopyOf(std::string_view p) {
  constexpr std::string_view kPrefix = "globalroot\\device\\harddiskvolumeshadowcopy";
  if (!str::HasPrefixFold(p, kPrefix)) return std::nullopt;
  std::size_t i = kPrefix.size();
  // Digits are taken only while n is below 100000000, so n stays at most 999999999 and can't
  // overflow. A further digit is then left over and fails the backslash test, which rejects the
  // path.
  unsigned n = 0;
  while (i < p.size() && std::isdigit(static_cast<unsigned char>(p[i])) && n < 100000000) n = n * 10 + static_cast<unsigned>(p[i++] - '0');
  if (i == kPrefix.size() || (i < p.size() && p[i] != '\\')) return std::nullopt;
  return ShadowDevice{n, i};
}

Result<std::string> resolveUnder(const std::string& base, std::string_view rest);

}  // namespace

std::string MachineRoot() {
  auto m = CurrentMachine();
  std::lock_guard lock(m->root.mu);
  // Worked out afresh on each call, so a change of VEQ_MACHINE_ROOT takes effect at once and the
  // new root has to be ensured again.
  std::string r = currentRoot();
  if (r != m->root.path) {
    m->root.path = r;
    m->root.ready = false;
  }
  return m->root.path;
}

Status EnsureMachine() {
  // Building the image uses the registry and file functions, which call back here.
  thread_local bool building = false;
  if (building) return {};
  auto m = CurrentMachine();
  std::string root = MachineRoot();
  {
    std::lock_guard lock(m->root.mu);
    if (m->root.ready && m->root.path == root) return {};
  }
  // buildMu makes other threads wait for the build, and the second check spares them a build of
  // their own. mu must not be held across EnsureImage: the build calls back into MachineRoot,
  // which locks it.
  std::lock_guard build(m->root.buildMu);
  {
    std::lock_guard lock(m->root.mu);
    if (m->root.ready && m->root.path == root) return {};
  }
  building = true;
  auto s = linux_impl::EnsureImage(root);
  // Cleared before the failure return too; otherwise this thread would take every later call for a
  // nested one and report success.
  building = false;
  if (!s) return s;
  std::lock_guard lock(m->root.mu);
  // The root may have changed during the build; the flag then must not vouch for the new one.
  if (m->root.path == root) m->root.ready = true;
  return {};
}

void ResetMachineCache() {
  auto m = CurrentMachine();
  std::lock_guard lock(m->root.mu);
  m->root.path.clear();
  m->root.ready = false;
}

namespace linux_impl {

Machine::~Machine() {
  for (auto& [file, hive] : hives.byFile)
    if (hive.fd >= 0) ::close(hive.fd);
}

void Machine::OverrideToken(std::optional<Token> t) {
  if (t) {
    token_.store(std::make_shared<const Token>(std::move(*t)));
  } else {
    token_.store(nullptr);
  }
}

std::shared_ptr<Machine> CurrentMachine() { return current().load(); }

// mine_ is declared before previous_, so it already holds the new machine when the exchange runs.
ScopedMachine::ScopedMachine() : mine_(std::make_shared<Machine>()), previous_(current().exchange(mine_)) {}

// Puts back the machine found at construction, so nested scopes must end in reverse order.
ScopedMachine::~ScopedMachine() { current().store(previous_); }

}  // namespace linux_impl

Result<std::string> HostPath(std::string_view winPath) {
  std::string p(winPath);
  for (auto& c : p)
    if (c == '/') c = '\\';
  // No Windows name holds a NUL; on the host it would cut the path short and name another file.
  if (p.find('\0') != std::string::npos)
    return Fail("not an absolute drive path: " + std::string(winPath), codes::kBadPathname);
  // Each of these prefixes is four characters long: "\\?\C:\a" becomes "C:\a".
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\") || p.starts_with("\\??\\")) p = p.substr(4);
  std::string base;
  if (auto copy = shadowCopyOf(p)) {
    // A shadow copy's device: its snapshot folder.
    if (auto s = EnsureMachine(); !s) return Fail(s.error());
    base = fmt::format("{}/shadows/{}", MachineRoot(), copy->number);
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(fmt::format("the shadow copy {} does not exist", copy->number), codes::kPathNotFound);
    return resolveUnder(base, std::string_view(p).substr(copy->length));
  }
  if (p.size() < 2 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])))
    return Fail("not an absolute drive path: " + std::string(winPath), codes::kBadPathname);
  // "C:" alone means the drive's root, but "C:a", relative to a current folder on the drive, is
  // refused.
  if (p.size() > 2 && p[2] != '\\')
    return Fail("not an absolute drive path: " + std::string(winPath), codes::kBadPathname);
  char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  if (drive == 'C') {
    if (auto s = EnsureMachine(); !s) return Fail(s.error());
    base = MachineRoot() + "/drive_c";
  } else if (drive == 'Z') {
    // Z: is the host's whole file system, so the base is empty and "Z:\etc" becomes "/etc".
    base = "";
  } else {
    // Further drives are folders drive_<letter> in the root, made by tests and demos.
    base = MachineRoot() + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(drive)));
    struct stat st;
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(fmt::format("drive {}: does not exist", drive), codes::kPathNotFound);
  }
  return resolveUnder(base, p.size() > 3 ? std::string_view(p).substr(3) : "");
}

namespace {

// Works on the text first: ".." removes the part before it and stops at the base, so "a\..\..\b"
// gives "b". Only then is each part matched on the host.
Result<std::string> resolveUnder(const std::string& base, std::string_view rest) {
  std::string host = base;
  std::vector<std::string> parts = str::Split(rest, "\\");
  std::vector<std::string> clean;
  for (auto& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!clean.empty()) clean.pop_back();
      continue;
    }
    clean.push_back(part);
  }
  for (auto& part : clean) {
    // Taken before the part is appended: each part is looked up in the folder already spelled as
    // the host has it. A part that is not found keeps the caller's spelling, so paths of files yet
    // to be created work.
    std::string dir = host.empty() ? "/" : host;
    host += '/';
    host += matchComponent(base, dir, part);
  }
  if (host.empty()) host.push_back('/');
  return host;
}

}  // namespace

// Tries drive folders, then shadow copies, then Z: for other absolute paths. A file in the root
// but outside both, such as net/adapters.json, therefore gets a Z: path. A relative path only has
// its slashes turned.
std::string WinPathOf(std::string_view hostPath) {
  std::string h(hostPath);
  auto convert = [](std::string_view rest) {
    std::string out(rest);
    for (auto& c : out)
      if (c == '/') c = '\\';
    return out;
  };
  std::string drives = MachineRoot() + "/drive_";
  // One lowercase letter must be followed by a slash or the end: "drive_c/Users" becomes
  // "C:\Users", while "drive_cd" is no drive and falls through.
  if (h.starts_with(drives) && h.size() > drives.size() && std::islower(static_cast<unsigned char>(h[drives.size()])) &&
      (h.size() == drives.size() + 1 || h[drives.size() + 1] == '/')) {
    std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(h[drives.size()]))));
    if (h.size() <= drives.size() + 2) return letter + ":\\";
    return letter + ":\\" + convert(std::string_view(h).substr(drives.size() + 2));
  }
  std::string shadows = MachineRoot() + "/shadows/";
  if (h.starts_with(shadows)) {
    std::string_view after = std::string_view(h).substr(shadows.size());
    std::size_t digits = 0;
    while (digits < after.size() && std::isdigit(static_cast<unsigned char>(after[digits]))) ++digits;
    if (digits > 0 && (digits == after.size() || after[digits] == '/'))
      return fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}{}", after.substr(0, digits),
                         convert(after.substr(digits)));
  }
  if (h.starts_with("/")) return "Z:\\" + convert(std::string_view(h).substr(1));
  return convert(h);
}

std::string ComputerName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends a name that fills
  // it.
  if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "VEQ-PC";
  std::string name = str::ToUpper(buf);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  // 15 characters is the NetBIOS limit: "build-server-0001.lan" ends up as "BUILD-SERVER-00".
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace veq::platform
