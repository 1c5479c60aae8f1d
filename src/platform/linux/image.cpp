/*
 * Builds the directory tree that stands in for a Windows machine: its drive, registry, services,
 * machine identity and accounts. EnsureImage makes the directories first, because the seeding
 * steps store their data below them, and creates an empty marker file last. Callers that find the
 * marker return at once; the others take a file lock, so one process builds while the rest wait. A
 * step that fails returns its error before the marker exists, so the next call goes through the
 * whole build again.
 */
#include "platform/linux/image.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/linux/scm_internal.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace veq::platform::linux_impl {
namespace {

// Creates each prefix of the path that ends before a slash, then the whole path: "/a/b" gives "/a"
// and then "/a/b". Starting at index 1 keeps the leading slash from yielding an empty name. An
// empty path makes nothing and succeeds.
Status mkdirs(const std::string& h) {
  std::string cur;
  for (std::size_t i = 1; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '/') {
      cur = h.substr(0, i);
      // Parents usually exist already, and EnsureImage calls this for the root before it holds the
      // lock, so another process may create the same directory first. EEXIST therefore counts as
      // success.
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", cur));
    }
  }
  return {};
}

// Looks for the exact name in the member lists of the groups; a group this host does not have is
// skipped. The member list does not by itself name users who have the group only as their primary
// one.
bool inAdminGroup(const char* user) {
  for (const char* g : {"sudo", "wheel", "admin"}) {
    if (group* gr = getgrnam(g)) {
      for (char** m = gr->gr_mem; m && *m; ++m)
        if (std::strcmp(*m, user) == 0) return true;
    }
  }
  return false;
}

Status seedRegistry() {
  const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const std::string nt = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string pl = nt + "\\ProfileList";
  const std::string env = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  const std::string ci = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\CI\\Policy";
  // The last argument is true for the strings that hold %NAME% references, which marks them for
  // expansion; plain strings leave it out. A new value with such a reference needs it too.
  std::vector<std::pair<std::string, RegValue>> values = {
      {cv, RegValue::String("ProgramFilesDir", "C:\\Program Files")},
      {cv, RegValue::String("ProgramFilesDir (x86)", "C:\\Program Files (x86)")},
      {cv, RegValue::String("ProgramW6432Dir", "C:\\Program Files")},
      {cv, RegValue::String("CommonFilesDir", "C:\\Program Files\\Common Files")},
      {cv, RegValue::String("CommonFilesDir (x86)", "C:\\Program Files (x86)\\Common Files")},
      {cv, RegValue::String("CommonW6432Dir", "C:\\Program Files\\Common Files")},
      {nt, RegValue::String("SystemRoot", "C:\\Windows")},
      {nt, RegValue::String("ProductName", "Windows 10 Pro")},
      {nt, RegValue::String("CurrentBuild", "22631")},
      {pl, RegValue::String("ProfilesDirectory", "%SystemDrive%\\Users", true)},
      {pl, RegValue::String("ProgramData", "%SystemDrive%\\ProgramData", true)},
      {pl, RegValue::String("Default", "%SystemDrive%\\Users\\Default", true)},
      {pl, RegValue::String("Public", "%SystemDrive%\\Users\\Public", true)},
      {pl + "\\S-1-5-18", RegValue::String("ProfileImagePath", "%systemroot%\\system32\\config\\systemprofile", true)},
      {pl + "\\S-1-5-19", RegValue::String("ProfileImagePath", "%systemroot%\\ServiceProfiles\\LocalService", true)},
      {pl + "\\S-1-5-20", RegValue::String("ProfileImagePath", "%systemroot%\\ServiceProfiles\\NetworkService", true)},
      {env, RegValue::String("ComSpec", "%SystemRoot%\\system32\\cmd.exe", true)},
      {env, RegValue::String("DriverData", "C:\\Windows\\System32\\Drivers\\DriverData")},
      {env, RegValue::String("NUMBER_OF_PROCESSORS", "8")},
      {env, RegValue::String("OS", "Windows_NT")},
      {env, RegValue::String("Path",
                             "%SystemRoot%\\system32;%SystemRoot%;%SystemRoot%\\System32\\Wbem;"
                             "%SYSTEMROOT%\\System32\\WindowsPowerShell\\v1.0\\;%SYSTEMROOT%\\System32\\OpenSSH\\",
                             true)},
      {env, RegValue::String("PATHEXT", ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC")},
      {env, RegValue::String("PROCESSOR_ARCHITECTURE", "AMD64")},
      {env, RegValue::String("PSModulePath",
                             "%ProgramFiles%\\WindowsPowerShell\\Modules;"
                             "%SystemRoot%\\system32\\WindowsPowerShell\\v1.0\\Modules",
                             true)},
      {env, RegValue::String("TEMP", "%SystemRoot%\\TEMP", true)},
      {env, RegValue::String("TMP", "%SystemRoot%\\TEMP", true)},
      {env, RegValue::String("USERNAME", "SYSTEM")},
      {env, RegValue::String("windir", "%SystemRoot%", true)},
      // Code integrity: Smart App Control off, not in S mode.
      {ci, RegValue::Dword("VerifiedAndReputablePolicyState", 0)},
  };
  // Stops at the first failure and leaves the values already written; a later build sets them all
  // again.
  for (const auto& [key, v] : values)
    if (auto s = RegSetValue(key, v); !s) return s;
  // Keys every Windows has without a value in them: the Defender watch audits the policies key.
  for (const auto* key : {"HKLM\\SOFTWARE\\Policies"})
    if (auto s = RegCreateKey(key); !s) return s;
  return {};
}

// Windows' own services that the system asks about.
Status seedServices() {
  // Must succeed before Save is called. The record's security string starts with SYSTEM as owner
  // and group, and the default service string appended to it supplies the rest.
  if (auto s = scm_impl::EnsureDir(); !s) return s;
  scm_impl::Record vss;
  vss.name = "VSS";
  vss.config.startType = kServiceDemandStart;
  vss.config.binaryPathName = "C:\\Windows\\system32\\vssvc.exe";
  vss.config.displayName = "Volume Shadow Copy";
  vss.sddl = "O:SYG:SY" + std::string(kDefaultServiceSddl);
  return scm_impl::Save(vss);
}

}  // namespace

Status EnsureImage(const std::string& root) {
  // The root has to exist before the lock file can be created inside it.
  if (auto s = mkdirs(root); !s) return s;
  std::string ready = root + "/.image-ready";
  if (access(ready.c_str(), F_OK) == 0) return {};
  FileLock lock(root + "/.image.lock");
  if (!lock.ok()) return Fail(lock.failure("lock machine image"));
  // Another process may have finished the image while this one waited for the lock; without this
  // second look it would be built again, with a new machine SID.
  if (access(ready.c_str(), F_OK) == 0) return {};
  // Parents are made on the way, so only the deepest directories are listed. Each entry starts
  // with a slash because it is appended directly to the root.
  const char* dirs[] = {
      "/drive_c/Windows/System32/config/systemprofile",
      "/drive_c/Windows/SysWOW64",
      "/drive_c/Windows/Temp",
      "/drive_c/ProgramData",
      "/drive_c/Program Files/Common Files",
      "/drive_c/Program Files (x86)/Common Files",
      "/drive_c/Users/Public/Desktop",
      "/drive_c/Users/Public/Documents",
      "/drive_c/Users/Default",
      "/registry",
      "/keys",
      "/mutex",
      "/events",
  };
  for (const char* d : dirs) {
    if (auto s = mkdirs(root + d); !s) return s;
  }
  // mkdirs creates everything with mode 0755, so directories that need other rights are changed
  // afterwards. This one is for its owner alone.
  chmod((root + "/keys").c_str(), 0700);
  // The sticky bit in 01777 lets everyone create entries but keeps users from removing each
  // other's. Setting it with chmod also avoids the umask, which would cut the mode given to mkdir.
  chmod((root + "/events").c_str(), 01777);  // anyone makes events in their session's namespace
  // Each of the three random parts lies between 1000000000 and 3999999999, so it has ten digits
  // and fits the 32 bits that a SID part has.
  std::string sid = fmt::format("S-1-5-21-{}-{}-{}", 1000000000 + RandomBelow(3000000000ULL),
                                1000000000 + RandomBelow(3000000000ULL), 1000000000 + RandomBelow(3000000000ULL));
  jsonx::Json machine{{"sid", sid}};
  if (auto s = WriteFileAtomic(WinPathOf(root + "/machine.json"), machine.dump(1)); !s) return s;
  // A build repeated after a failure starts again from an empty list here, just as it draws a new
  // SID above.
  if (auto s = WriteFileAtomic(WinPathOf(root + "/accounts.json"), "[]"); !s) return s;
  if (auto s = seedRegistry(); !s) return s;
  if (auto s = seedServices(); !s) return s;
  // The host's people become the machine's people, unless the image is for a test
  // (tests add the people they need).
  if (!std::getenv("VEQ_EMPTY_IMAGE")) {
    setpwent();
    while (passwd* pw = getpwent()) {
      // Takes ordinary users only: 1000 and 59999 are in, while 999, 60000 and root's 0 are out.
      if (pw->pw_uid < 1000 || pw->pw_uid >= 60000) continue;
      if (auto a = AddAccount(pw->pw_name, pw->pw_uid, inAdminGroup(pw->pw_name)); !a) {
        // The early return must close the user database as well, as the normal end of the loop
        // does.
        endpwent();
        return Fail(a.error());
      }
    }
    endpwent();
  }
  // Created only after everything else has succeeded, since its mere existence tells later callers
  // that the image is complete; it has no content. O_NOFOLLOW keeps a symbolic link of that name
  // from being opened.
  int rfd = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (rfd >= 0) close(rfd);
  return {};
}

}  // namespace veq::platform::linux_impl
