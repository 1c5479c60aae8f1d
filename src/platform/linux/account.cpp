/*
 * Keeps the model machine's people in accounts.json under the machine root and answers account,
 * token and known-folder questions from that file, machine.json and the registry. A uid becomes a
 * SID by appending it to the machine SID, so MachineSid() underlies both stored accounts and
 * tokens. AddAccount() writes the accounts entry, the profile folders and the registry values;
 * lookups read the file anew on each call, and SHGetKnownFolderPath() resolves through the
 * registry values left there. CurrentToken() supplies the user for that, from an override if one
 * is set, else from the effective uid.
 */
#include "platform/account.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/launch_record.h"
#include "platform/linux/machine_state.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace veq::platform {
namespace {

using linux_impl::FileLock;

using jsonx::Json;

std::string machineFile() { return MachineRoot() + "/machine.json"; }
std::string accountsFile() { return MachineRoot() + "/accounts.json"; }

// Takes a host path and converts it, as ReadFile works on the Windows form. An unreadable file and
// one that does not parse both come back as an error.
Result<Json> readJsonFile(const std::string& host) {
  auto text = ReadFile(WinPathOf(host));
  if (!text) return Fail(text.error());
  return jsonx::Parse(*text);
}

// Identities that exist without an entry in accounts.json. Both lookups go through this table
// before the accounts, so its SIDs and names win over a person's.
struct WellKnown {
  Sid sid;
  std::string_view name, domain;
};
constexpr WellKnown kWellKnown[] = {
    {kLocalSystemSid, "SYSTEM", "NT AUTHORITY"},
    {kLocalServiceSid, "LOCAL SERVICE", "NT AUTHORITY"},
    {kNetworkServiceSid, "NETWORK SERVICE", "NT AUTHORITY"},
    {kAdministratorsSid, "Administrators", "BUILTIN"},
    {kUsersSid, "Users", "BUILTIN"},
    {kEveryoneSid, "Everyone", ""},
    {Sid::WellKnown("S-1-3-0"), "CREATOR OWNER", ""},
    {Sid::WellKnown("S-1-5-11"), "Authenticated Users", "NT AUTHORITY"},
    {Sid::WellKnown("S-1-5-4"), "INTERACTIVE", "NT AUTHORITY"},
};

// An entry whose SID does not parse is skipped, as one that is not an object.
std::optional<ModelAccount> fromJson(const Json& j) {
  auto sid = Sid::Parse(j.value("sid", ""));
  if (!sid) return std::nullopt;
  ModelAccount a;
  a.name = j.value("name", "");
  a.uid = j.value("uid", 0u);
  a.sid = *sid;
  a.admin = j.value("admin", false);
  a.profile = j.value("profile", "");
  a.session = j.value("session", 1u);
  // The domain is not stored in the entry; it is the computer's name at the time of reading.
  a.domain = ComputerName();
  return a;
}

}  // namespace

// The SID is cached together with the root it was read from, so switching to another machine root
// makes the next call read that root's file.
Sid MachineSid() {
  auto machine = linux_impl::CurrentMachine();
  auto& cache = machine->machineSid;
  std::lock_guard lock(cache.mu);
  std::string root = MachineRoot();
  if (root == cache.root && !cache.sid.empty()) return cache.sid;
  (void)EnsureMachine();  // without a machine file the fallback SID below answers
  auto j = readJsonFile(machineFile());
  if (j && j->is_object() && j->contains("sid") && (*j)["sid"].is_string()) {
    // A machine SID must leave room for its people's relative ids; one that does not is
    // treated as no machine SID at all.
    std::string text = (*j)["sid"].get<std::string>();
    auto sid = Sid::Parse(text);
    if (sid && Sid::Parse(text + "-0")) {
      cache.root = root;
      cache.sid = *sid;
      return cache.sid;
    }
  }
  // The fallback is not put in the cache, so a later call tries the machine file again.
  return Sid::WellKnown("S-1-5-21-0-0-0");
}

// Root stands for the local system; any other uid becomes the last part of a machine-relative SID.
// With the machine SID S-1-5-21-0-0-0, uid 1000 gives S-1-5-21-0-0-0-1000.
Sid SidOfUid(std::uint32_t uid) {
  if (uid == 0) return kLocalSystemSid;
  auto sid = Sid::Parse(MachineSid().str() + "-" + std::to_string(uid));
  return sid ? *sid : Sid{};  // never empty: MachineSid() leaves room for one more part
}

// Reads the file on each call, so an account added by another process is seen at once. A file that
// cannot be read, or is not an array, gives an empty list; the result is ordered by uid, not by
// file order.
std::vector<ModelAccount> ModelAccounts() {
  (void)EnsureMachine();  // without an accounts file the list is empty
  std::vector<ModelAccount> out;
  auto j = readJsonFile(accountsFile());
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j)
    if (e.is_object())
      if (auto a = fromJson(e)) out.push_back(std::move(*a));
  std::sort(out.begin(), out.end(), [](const ModelAccount& a, const ModelAccount& b) { return a.uid < b.uid; });
  return out;
}

// The range constructor turns each ModelAccount into an Account and keeps the uid order.
std::vector<Account> Accounts() {
  auto people = ModelAccounts();
  return {people.begin(), people.end()};
}

// Searches the accounts file only. The local system SID gets no special case here, although
// SidOfUid(0) returns it.
std::optional<std::uint32_t> UidOfSid(const Sid& sid) {
  for (const auto& a : ModelAccounts())
    if (a.sid == sid) return a.uid;
  return std::nullopt;
}

Result<Account> LookupSid(const Sid& sid) {
  for (const auto& w : kWellKnown) {
    if (w.sid == sid) {
      Account a;
      a.sid = w.sid;
      a.name = std::string(w.name);
      a.domain = std::string(w.domain);
      // Of the well-known identities only the local system counts as an administrator; the
      // Administrators group itself does not.
      a.admin = w.sid == kLocalSystemSid;
      return a;
    }
  }
  for (auto& a : Accounts())
    if (a.sid == sid) return a;
  return Fail("no account for SID " + sid.str(), codes::kNotFound);
}

Result<Account> LookupName(std::string_view name) {
  std::string_view n = name;
  // Whatever stands before the first backslash is dropped without being compared, so "NT
  // AUTHORITY\SYSTEM" and plain "system" find the same entry.
  if (auto pos = n.find('\\'); pos != std::string_view::npos) n = n.substr(pos + 1);
  for (const auto& w : kWellKnown)
    if (str::EqualFold(w.name, n)) return LookupSid(w.sid);
  for (auto& a : Accounts())
    if (str::EqualFold(a.name, n)) return a;
  return Fail("no account named " + std::string(name), codes::kNotFound);
}

// Works in a fixed order: accounts entry, folders, ownership, registry. An early return leaves in
// place what the earlier steps wrote.
Result<ModelAccount> AddAccount(std::string_view name, std::uint32_t uid, bool admin) {
  if (uid == 0) return Fail("uid 0 is the local system account", codes::kInvalidParameter);
  // Checked here because MachineSid() ignores this error and would go on to its fallback, and the
  // SID built from it would then be stored for good.
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  ModelAccount a;
  a.name = std::string(name);
  a.uid = uid;
  a.sid = SidOfUid(uid);
  a.admin = admin;
  a.profile = "C:\\Users\\" + a.name;
  a.domain = ComputerName();
  {
    // The lock is a file of its own because the atomic write replaces accounts.json, and a lock on
    // the replaced file would no longer exclude anyone. It spans the read, the duplicate check and
    // the write, so two processes adding accounts cannot lose an entry or hand out the same
    // session.
    FileLock lock(accountsFile() + ".lock");
    if (!lock.ok()) return Fail(linux_impl::OsError("lock", accountsFile()));
    Json list = Json::array();
    if (auto j = readJsonFile(accountsFile()); j && j->is_array()) list = *j;
    for (const auto& e : list) {
      // Either match refuses the account: the uid determines the SID, and names are looked up
      // without regard to case.
      if (e.value("uid", 0u) == uid || str::EqualFold(e.value("name", ""), name))
        return Fail("account " + a.name + " already exists", codes::kAlreadyExists);
    }
    // Sessions count up from 1, as 0 belongs to the local system: with two entries in the list,
    // the new account gets session 3.
    a.session = static_cast<std::uint32_t>(list.size() + 1);
    list.push_back(Json{{"name", a.name},
                        {"uid", uid},
                        {"sid", a.sid.str()},
                        {"admin", admin},
                        {"profile", a.profile},
                        {"session", a.session}});
    if (auto s = WriteFileAtomic(WinPathOf(accountsFile()), list.dump(1)); !s) return Fail(s.error());
    // Every account may look up the others and its own session, as on Windows; a person's program
    // that could not would take itself for the first session's.
    if (::chmod(accountsFile().c_str(), 0644) != 0) return Fail(linux_impl::OsError("chmod", accountsFile()));
  }
  const std::string& p = a.profile;
  // The empty first entry makes the profile folder itself.
  for (const char* sub : {"", "\\Desktop", "\\Documents", "\\Downloads", "\\AppData\\Local",
                          "\\AppData\\Local\\Temp", "\\AppData\\Roaming", "\\AppData\\LocalLow"}) {
    if (auto s = MkdirAll(p + sub); !s) return Fail(s.error());
  }
  // Only root can give the folders away; under any other user they already belong to the one who
  // created them.
  if (geteuid() == 0) {
    if (auto h = HostPath(p)) {
      std::string hostProfile = *h;
      // The person owns their profile, as on Windows.
      for (const char* sub : {"", "/Desktop", "/Documents", "/Downloads", "/AppData", "/AppData/Local",
                              "/AppData/Local/Temp", "/AppData/Roaming", "/AppData/LocalLow"}) {
        // AppData is named in this list although the one above leaves it out: there it came into
        // being as a parent folder, but chown does not reach parents.
        std::string hp = hostProfile + sub;
        if (chown(hp.c_str(), uid, uid) != 0) {
          // Not fatal: the profile stays usable, owner checks then see root.
        }
      }
    }
  }
  // profileOfSid() reads this value back; without it SHGetKnownFolderPath() finds no profile for
  // the person.
  std::string profileKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + a.sid.str();
  if (auto s = RegSetValue(profileKey, RegValue::String("ProfileImagePath", p, true)); !s) return Fail(s.error());
  std::string user = "HKU\\" + a.sid.str();
  // The person's class hive is loaded with the person's own.
  if (auto s = RegCreateKey(user + "_Classes"); !s) return Fail(s.error());
  std::string usf = user + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  std::string sf = user + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  struct Folder {
    const char* value;
    const char* sub;
  };
  // These value names must match the rows in SHGetKnownFolderPath(), which looks them up under
  // User Shell Folders.
  const Folder folders[] = {
      {"Desktop", "\\Desktop"},
      {"Personal", "\\Documents"},
      {"{374DE290-123F-4565-9164-39C4925E467B}", "\\Downloads"},
      {"Local AppData", "\\AppData\\Local"},
      {"AppData", "\\AppData\\Roaming"},
  };
  // The first key keeps the variable and the second the finished path: for a person named ann,
  // "%USERPROFILE%\Desktop" and "C:\Users\ann\Desktop".
  for (const auto& f : folders) {
    if (auto s = RegSetValue(usf, RegValue::String(f.value, std::string("%USERPROFILE%") + f.sub, true)); !s)
      return Fail(s.error());
    if (auto s = RegSetValue(sf, RegValue::String(f.value, p + f.sub)); !s) return Fail(s.error());
  }
  for (const char* v : {"TEMP", "TMP"}) {
    if (auto s = RegSetValue(user + "\\Environment",
                             RegValue::String(v, "%USERPROFILE%\\AppData\\Local\\Temp", true));
        !s)
      return Fail(s.error());
  }
  return a;
}

namespace {

// The profile folder that the profile list gives for a SID, with the few variables a profile
// path uses expanded.
std::string expandFolder(std::string_view text, std::string_view profile) {
  // The result is all or nothing: an unclosed percent sign or an unknown variable gives an empty
  // string, which callers take as no path. Inserted values are not expanded again. With the
  // profile C:\Users\ann, "%userprofile%\Desktop" becomes "C:\Users\ann\Desktop".
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    auto end = text.find('%', i + 1);
    if (end == std::string_view::npos) return {};
    std::string name(text.substr(i + 1, end - i - 1));
    std::string value;
    if (str::EqualFold(name, "USERPROFILE")) value = std::string(profile);
    else if (str::EqualFold(name, "SystemDrive")) value = "C:";
    else if (str::EqualFold(name, "SystemRoot") || str::EqualFold(name, "windir")) value = "C:\\Windows";
    if (value.empty()) return {};
    out += value;
    i = end + 1;
  }
  return out;
}

std::string profileOfSid(const Sid& sid) {
  auto p = RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid.str(), "ProfileImagePath");
  if (!p) return {};
  // No profile is known yet at this point, so a path that refers to USERPROFILE counts as
  // unresolvable instead of going round in a circle.
  return expandFolder(*p, "");
}

}  // namespace

Result<std::string> SHGetKnownFolderPath(KnownFolder id) {
  const Sid sid = CurrentToken().userSid;
  std::string profile = profileOfSid(sid);
  // This comes before the id is looked at, so a user without a profile gets this error for every
  // folder.
  if (profile.empty()) return Fail("The system cannot find the file specified.", codes::kFileNotFound);
  struct Row {
    KnownFolder id;
    const char* value;
    const char* sub;
  };
  static const Row rows[] = {
      {KnownFolder::Desktop, "Desktop", "Desktop"},
      {KnownFolder::Documents, "Personal", "Documents"},
      {KnownFolder::Downloads, "{374DE290-123F-4565-9164-39C4925E467B}", "Downloads"},
      {KnownFolder::LocalAppData, "Local AppData", "AppData\\Local"},
      {KnownFolder::RoamingAppData, "AppData", "AppData\\Roaming"},
  };
  if (id == KnownFolder::Profile) return profile;
  for (const auto& r : rows) {
    if (r.id != id) continue;
    auto v = RegGetString("HKU\\" + sid.str() + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                          r.value);
    // A value that is missing, empty or not expandable falls through to the usual place below the
    // profile.
    if (v && !v->empty()) {
      std::string e = expandFolder(*v, profile);
      if (!e.empty()) return e;
    }
    return profile + "\\" + r.sub;
  }
  return Fail("The parameter is incorrect.", codes::kInvalidParameter);
}

// WTSQuerySessionInformation is with the session model (wts.cpp).

Token TokenOfUid(std::uint32_t uid) {
  Token t;
  if (uid == 0) {
    t.userSid = kLocalSystemSid;
    t.elevated = true;
    t.localSystem = true;
    t.integrity = kIntegritySystem;
    t.session = 0;
    return t;
  }
  t.userSid = SidOfUid(uid);
  // Session 1 stands for a uid without an account entry; an entry's own session replaces it below.
  // The account's admin flag is not consulted.
  t.session = 1;
  for (auto& a : ModelAccounts()) {
    if (a.uid == uid) t.session = a.session;
  }
  return t;
}

Token CurrentToken() {
  // An override is returned as it is, without the launch record being applied to it.
  if (auto t = linux_impl::CurrentMachine()->TokenOverride()) return *t;
  Token t = TokenOfUid(geteuid());
  linux_impl::ApplyOwnLaunchRecord(t);  // started into a session by us
  return t;
}

void OverrideCurrentTokenForTests(std::optional<Token> token) { linux_impl::CurrentMachine()->OverrideToken(std::move(token)); }

}  // namespace veq::platform
