// The session model and the token facts read from it.
#include "platform/wts.h"
#include "platform/linux/model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/jsonx.h"
#include "base/strings.h"
#include "base/timex.h"
#include "platform/fs.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/privilege.h"
#include "platform/registry.h"

namespace veq::platform {
namespace {

using jsonx::Json;

// Sessions reads this file at each call and SetSessions replaces it, so a change takes effect with
// the next query. UserToken values handed out earlier keep what they held.
std::string sessionsFile() { return MachineRoot() + "/sessions.json"; }

// Without a session file: session 0 for services and one active session per person, signed in
// when the account list was last written.
std::vector<SessionModel> derived() {
  std::vector<SessionModel> out;
  SessionModel services;
  services.id = 0;
  services.state = WtsConnectState::Disconnected;
  out.push_back(services);
  // Stays 0 when there is no account list to take the time from.
  std::int64_t logon = 0;
  struct stat st {};
  if (stat((MachineRoot() + "/accounts.json").c_str(), &st) == 0)
    logon = ToFiletime(Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)));
  for (const auto& a : Accounts()) {
    SessionModel s;
    s.id = a.session;
    s.userSid = a.sid;
    s.logonTime = logon;
    out.push_back(s);
  }
  return out;
}

// Gives a copy, as the list is gone after the call. If two entries share an id, the first one
// wins.
std::optional<SessionModel> findSession(std::uint32_t id) {
  for (auto& s : Sessions())
    if (s.id == id) return s;
  return std::nullopt;
}

bool callerIsSystem() { return CurrentToken().localSystem; }

Error privilegeNotHeld() {
  return Error("a required privilege is not held by the client", codes::kPrivilegeNotHeld);
}

// Units is the whole field with its terminator: 17 units take at most 16 characters, and longer
// text is cut. The terminator itself is not written, so the record must start out zeroed. Each
// byte of the text becomes one unit with a zero high byte.
void putU16(std::string& rec, std::size_t at, std::string_view text, std::size_t units) {
  for (std::size_t i = 0; i < text.size() && i + 1 < units; ++i) {
    rec[at + 2 * i] = text[i];
    rec[at + 2 * i + 1] = 0;
  }
}

// Lowest byte first, whatever the host's order: the value 258 is written as 02 01 and six zeros.
void putU64(std::string& rec, std::size_t at, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) rec[at + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

}  // namespace

std::vector<SessionModel> Sessions() {
  (void)EnsureMachine();  // a machine that cannot be made has no people either
  auto text = ReadFile(WinPathOf(sessionsFile()));
  if (!text) return derived();
  auto j = jsonx::Parse(*text);
  // A broken file or one that isn't an array counts as no file. An empty array is taken at its
  // word: no sessions at all, not even session 0.
  if (!j || !j->is_array()) return derived();
  std::vector<SessionModel> out;
  for (const auto& e : *j) {
    if (!e.is_object()) continue;
    SessionModel s;
    s.id = e.value("id", 0u);
    // "" is nobody; so is text that is no SID (nobody could sign in with it).
    if (auto sid = Sid::Parse(e.value("user", ""))) s.userSid = *sid;
    s.state = static_cast<WtsConnectState>(e.value("state", 0u));
    s.logonTime = e.value("logon", std::int64_t{0});
    // Zero means not stated; WTSQueryUserToken then chooses by whether the account is an
    // administrator.
    s.elevationType = e.value("elevation", 0u);
    s.linkedElevated = e.value("linkedElevated", true);
    out.push_back(std::move(s));
  }
  return out;
}

Status SetSessions(const std::vector<SessionModel>& sessions) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  // The keys must stay those Sessions reads. A session without a user is written as "", which
  // reads back as nobody.
  Json list = Json::array();
  for (const auto& s : sessions)
    list.push_back(Json{{"id", s.id},
                        {"user", s.userSid ? s.userSid->str() : std::string()},
                        {"state", static_cast<std::uint32_t>(s.state)},
                        {"logon", s.logonTime},
                        {"elevation", s.elevationType},
                        {"linkedElevated", s.linkedElevated}});
  // Once this succeeds the new list is in force, even if the chmod below fails and the caller gets
  // an error.
  if (auto s = WriteFileAtomic(WinPathOf(sessionsFile()), list.dump(1)); !s) return s;
  // Every account may list the sessions, as on Windows.
  if (::chmod(sessionsFile().c_str(), 0644) != 0) return Fail(linux_impl::OsError("chmod", sessionsFile()));
  return {};
}

Result<std::vector<WtsSessionInfo>> WTSEnumerateSessions() {
  std::vector<WtsSessionInfo> out;
  for (const auto& s : Sessions()) {
    WtsSessionInfo i;
    i.SessionId = s.id;
    // Session 2 is "RDP-Tcp#2", for example.
    i.WinStationName = s.id == 0 ? "Services" : (s.id == 1 ? "Console" : "RDP-Tcp#" + std::to_string(s.id));
    i.State = s.state;
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::string> WTSQuerySessionInformation(std::uint32_t session, WtsInfoClass what) {
  auto s = findSession(session);
  // No such session, nobody signed in and an unknown account all give an empty text and no error,
  // so a caller can't tell them apart.
  if (!s || !s->userSid) return std::string();
  auto a = LookupSid(*s->userSid);
  if (!a) return std::string();
  return what == WtsInfoClass::UserName ? a->name : a->domain;
}

Result<std::string> WTSQuerySessionInfoRecord(std::uint32_t session) {
  auto s = findSession(session);
  if (!s) return Fail("the session does not exist", codes::kInvalidParameter);
  // An empty result here means that nobody is signed in, so a caller must check the length before
  // reading fields at their offsets. A missing session is an error instead, and a user whose
  // account is unknown still gets a record, with blank names.
  if (!s->userSid) return std::string();
  auto a = LookupSid(*s->userSid);
  // The zeros end the texts that putU16 writes and stand for the fields left unset.
  std::string rec(kWtsInfoSize, '\0');
  auto state = static_cast<std::uint32_t>(s->state);
  std::memcpy(rec.data(), &state, 4);
  std::memcpy(rec.data() + 4, &s->id, 4);
  // Offsets are in bytes and sizes in two-byte units: 32 + 2 * 32 = 96 is where the domain starts,
  // and 96 + 2 * 17 = 130 where the name does. The name ends at 172, and the times follow from
  // 176, a multiple of eight.
  putU16(rec, 32, s->id == 1 ? "Console" : "RDP-Tcp", 32);
  if (a) {
    putU16(rec, 96, a->domain, 17);
    putU16(rec, 130, a->name, 21);
  }
  putU64(rec, 176, s->logonTime);  // connected when signed in
  putU64(rec, kWtsInfoLogonTimeOffset, s->logonTime);
  // Taken at the call, so two records of an unchanged session can still differ.
  putU64(rec, 208, ToFiletime(Now()));
  return rec;
}

Result<UserToken> WTSQueryUserToken(std::uint32_t session) {
  // Asked before the session is looked up, so a caller without the right gets the same answer
  // whether or not the session exists.
  if (!callerIsSystem()) return Fail(privilegeNotHeld());
  auto s = findSession(session);
  if (!s) return Fail("the session does not exist", codes::kInvalidParameter);
  if (!s->userSid) return Fail("an attempt was made to reference a token that does not exist", kErrorNoToken);
  auto a = LookupSid(*s->userSid);
  if (!a) return Fail("an attempt was made to reference a token that does not exist", kErrorNoToken);
  // A token needs a native uid behind it, so an account without one counts as having no token.
  auto uid = UidOfSid(*s->userSid);
  if (!uid) return Fail("an attempt was made to reference a token that does not exist", kErrorNoToken);
  UserToken t;
  t.native = *uid;
  t.token = TokenOfUid(*uid);
  // The session asked for replaces whichever one TokenOfUid gave.
  t.token.session = s->id;
  t.linkedElevated = s->linkedElevated;
  // A type stated in the session file wins. Without one, an administrator gets the limited half of
  // a split token and others get a default token.
  t.elevationType = s->elevationType != 0 ? static_cast<TokenElevationType>(s->elevationType)
                                          : (a->admin ? TokenElevationType::Limited : TokenElevationType::Default);
  t.groups = {{kEveryoneSid, kSeGroupEnabled}, {kUsersSid, kSeGroupEnabled}};
  if (a->admin) {
    // In a limited token the administrators group is present for denying only: it can take access
    // away but grants none.
    bool full = t.elevationType != TokenElevationType::Limited;
    t.groups.push_back({kAdministratorsSid, full ? kSeGroupEnabled : kSeGroupUseForDenyOnly});
  }
  // Elevation and integrity follow from the type alone, not from the groups set above.
  t.token.elevated = t.elevationType == TokenElevationType::Full;
  t.token.integrity = t.token.elevated ? kIntegrityHigh : kIntegrityMedium;
  return t;
}

Result<UserToken> DuplicateOwnToken() {
  UserToken t;
  t.token = CurrentToken();
  t.native = static_cast<std::uint32_t>(geteuid());
  // The type is never Limited here, so GetTokenLinkedToken fails for the result unless the process
  // is elevated. The groups hold administrators or nothing.
  t.elevationType = t.token.elevated ? TokenElevationType::Full : TokenElevationType::Default;
  if (t.token.elevated) t.groups.push_back({kAdministratorsSid, kSeGroupEnabled});
  return t;
}

// Changes the caller's copy of the token and doesn't check that the session exists.
Status SetTokenSessionId(UserToken& token, std::uint32_t session) {
  if (!PrivilegeEnabled("SeTcbPrivilege")) return Fail(privilegeNotHeld());
  token.token.session = session;
  return {};
}

Result<TokenElevationType> GetTokenElevationType(const UserToken& token) { return token.elevationType; }

Result<std::vector<TokenGroup>> GetTokenGroups(const UserToken& token) { return token.groups; }

// Turns Limited into Full and Full into Limited on a copy; a default token has no partner and
// fails.
Result<UserToken> GetTokenLinkedToken(const UserToken& token) {
  if (token.elevationType == TokenElevationType::Default)
    return Fail("a specified logon session does not exist", kErrorNoSuchLogonSession);
  UserToken linked = token;
  bool toElevated = token.elevationType == TokenElevationType::Limited;
  linked.elevationType = toElevated ? TokenElevationType::Full : TokenElevationType::Limited;
  // With linkedElevated false, a limited token gives a partner whose type is Full but which is not
  // elevated, has medium integrity and holds administrators for denying only. Callers must look at
  // elevated and not trust the type.
  linked.token.elevated = toElevated && token.linkedElevated;
  linked.token.integrity = linked.token.elevated ? kIntegrityHigh : kIntegrityMedium;
  for (auto& g : linked.groups)
    if (g.Sid == kAdministratorsSid) g.Attributes = linked.token.elevated ? kSeGroupEnabled : kSeGroupUseForDenyOnly;
  return linked;
}

// Built in layers, where a later value replaces an earlier one of the same name: the machine's
// variables, then the fixed ones, then the person's.
Result<std::vector<std::string>> CreateEnvironmentBlock(const UserToken& token) {
  std::vector<std::string> env;
  // Names match without regard to case: setting "TEMP" over "Temp=x" replaces that entry in its
  // place and takes the new spelling, so no name appears twice.
  auto set = [&env](std::string_view name, std::string_view value) {
    for (auto& e : env)
      if (str::EqualFold(std::string_view(e).substr(0, e.find('=')), name)) {
        e = std::string(name) + "=" + std::string(value);
        return;
      }
    env.push_back(std::string(name) + "=" + std::string(value));
  };
  // If the key can't be read, the block starts with the fixed values. Only string types are taken,
  // and only %SystemRoot% in the two spellings below is expanded; other references stay as text.
  auto machine = RegValues("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  if (machine)
    for (const auto& v : *machine)
      if (v.type == RegType::Sz || v.type == RegType::ExpandSz)
        set(v.name, str::ReplaceAll(str::ReplaceAll(v.str, "%SystemRoot%", "C:\\Windows"), "%systemroot%", "C:\\Windows"));
  set("SystemRoot", "C:\\Windows");
  set("SystemDrive", "C:");
  set("ProgramData", "C:\\ProgramData");
  set("ALLUSERSPROFILE", "C:\\ProgramData");
  set("PUBLIC", "C:\\Users\\Public");
  set("COMPUTERNAME", ComputerName());
  // Comes after the machine's variables so that the person's TEMP and TMP win. An unknown account
  // gets the block without any personal values.
  auto a = LookupSid(token.token.userSid);
  if (a) {
    set("USERNAME", a->name);
    set("USERDOMAIN", a->domain);
    // HOMEPATH is the profile without its first two characters: C:\Users\ann gives \Users\ann.
    // This expects a profile on C:, matching the fixed HOMEDRIVE.
    if (!a->profile.empty()) {
      set("USERPROFILE", a->profile);
      set("HOMEDRIVE", "C:");
      set("HOMEPATH", a->profile.substr(2));
      set("APPDATA", a->profile + "\\AppData\\Roaming");
      set("LOCALAPPDATA", a->profile + "\\AppData\\Local");
      set("TEMP", a->profile + "\\AppData\\Local\\Temp");
      set("TMP", a->profile + "\\AppData\\Local\\Temp");
    }
  }
  return env;
}

}  // namespace veq::platform
