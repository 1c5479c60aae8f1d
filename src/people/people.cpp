/*
 * Turns accounts into UserInfo records and decides which account owns a bait. Lookup is the
 * centre: ByName and Exists go through it, and CurrentCandidate uses it for the person signed in
 * to the session, falling back to detail::self, which asks Windows for the folders of the account
 * running the process. FillOwners matches bait paths against the protected record first and the
 * PC's profile list second. Planter reads the owners stored in that same state and skips baits
 * still without one.
 */
#include "people/people.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sidlookup.h"
#include "sysenv/sysenv.h"
#include "winsec/winsec.h"

namespace veq::people {

namespace p = platform;

namespace {

constexpr std::string_view kShellFolders = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::string displayName(const p::AccountName& a) { return a.domain.empty() ? a.name : a.domain + "\\" + a.name; }

sysenv::VarMap machineVars() { return sysenv::Vars(sysenv::Defaults(sysenv::Machine())); }

// The account's own shell folder, or the default when the value is missing, empty, can't be
// expanded or isn't a local absolute path.
void shellFolder(const std::string& key, std::string_view value, const sysenv::VarMap& vars, std::string& field) {
  auto text = p::RegGetString(key, value);
  if (!text || text->empty()) return;
  auto [expanded, ok] = sysenv::Expand(*text, vars);
  if (!ok || !winpath::IsAbs(expanded) || expanded.starts_with("\\\\")) return;
  field = winpath::Clean(expanded);
}

}  // namespace

Result<UserInfo> Lookup(std::string_view sidText) {
  // Upper case lets s-1-5-... parse, and parsed->str() gives the one spelling used for the profile
  // and the hive key below; the text as typed survives only in the error message and as a fallback
  // name.
  auto parsed = p::Sid::Parse(str::ToUpper(sidText));
  if (!parsed) return Fail(Error("The security ID structure is invalid.", codes::kInvalidSid));
  const std::string sid = parsed->str();
  const std::string profile = sysenv::ProfileDir(sid);
  if (profile.empty()) return Failf("account {} has no profile on this PC", sidText);
  UserInfo u;
  u.SID = sid;
  u.Name = std::string(sidText);
  u.Profile = profile;
  // Defaults go in first, so every folder has a value whatever fails later, and shellFolder
  // replaces only those it can resolve.
  u.Desktop = winpath::Join({profile, "Desktop"});
  u.Documents = winpath::Join({profile, "Documents"});
  u.Downloads = winpath::Join({profile, "Downloads"});
  u.LocalAppData = winpath::Join({profile, "AppData\\Local"});
  u.RoamingAppData = winpath::Join({profile, "AppData\\Roaming"});
  if (auto a = p::LookupAccountSid(*parsed)) u.Name = displayName(*a);

  const std::string user = "HKU\\" + sid;
  const std::string key = user + std::string(kShellFolders);
  if (!p::RegKeyExists(key)) return u;  // the hive isn't loaded: the profile's defaults

  sysenv::VarMap vars = machineVars();
  // The account's variables go over the machine's of the same name. Values that themselves hold a
  // percent sign are skipped, so a machine value of that name stays in force.
  if (auto env = p::RegValues(user + "\\Environment")) {
    for (const auto& v : *env) {
      if ((v.type != p::RegType::Sz && v.type != p::RegType::ExpandSz) || v.str.find('%') != std::string::npos) continue;
      vars[v.name] = v.str;
    }
  }
  // Set after the environment, so that its values can't replace the ones derived from the profile.
  vars["USERPROFILE"] = profile;
  const std::string volume(winpath::VolumeName(profile));
  vars["HOMEDRIVE"] = volume;
  // For C:\Users\alex this gives HOMEDRIVE C:, HOMEPATH \Users\alex and USERNAME alex; the user
  // name is the folder's last part, which can differ from the account's name.
  vars["HOMEPATH"] = !volume.empty() && profile.starts_with(volume) ? profile.substr(volume.size()) : profile;
  vars["USERNAME"] = profile.substr(profile.find_last_of('\\') + 1);

  // These two come first because the other folders may be written in terms of %LOCALAPPDATA% or
  // %APPDATA%, which need their final values.
  shellFolder(key, "Local AppData", vars, u.LocalAppData);
  shellFolder(key, "AppData", vars, u.RoamingAppData);
  vars["LOCALAPPDATA"] = u.LocalAppData;
  vars["APPDATA"] = u.RoamingAppData;
  shellFolder(key, "Desktop", vars, u.Desktop);
  shellFolder(key, "Personal", vars, u.Documents);
  shellFolder(key, "{374DE290-123F-4565-9164-39C4925E467B}", vars, u.Downloads);
  return u;
}

Result<UserInfo> ByName(std::string_view name) {
  std::string_view clean = str::Trim(str::TrimSpace(name), "\\/");
  auto a = p::LookupAccountName(clean);
  if (!a || a->use != p::SidNameUse::User) return Failf("{}: no such account on this PC", clean);
  return Lookup(a->sid.str());
}

bool Exists(std::string_view sid) {
  if (sid.empty()) return false;
  auto u = Lookup(sid);
  if (!u) return false;
  auto st = p::Stat(u->Profile);
  return st && st->isDir;
}

bool Named() { return false; }

bool Under(std::string_view path, const UserInfo& user) {
  for (const std::string* f : {&user.Profile, &user.Desktop, &user.Documents, &user.Downloads, &user.LocalAppData,
                               &user.RoamingAppData}) {
    if (!f->empty() && paths::Under(path, *f)) return true;
  }
  return false;
}

std::string ownerOfPath(std::string_view path) {
  auto profiles = sysenv::Profiles();
  if (!profiles) return {};
  std::string best, bestFolder;
  for (const auto& [sid, folder] : *profiles) {
    // A profile folder may be recorded in another form than the path uses, so the form from
    // paths::Long is tried as well.
    if (!paths::Under(path, folder) && !paths::Under(path, paths::Long(folder))) continue;
    // Profiles can nest: for a file under C:\Users\alex\Nested both that folder (20 characters)
    // and C:\Users\alex (13) match, and the longer one wins.
    if (best.empty() || folder.size() > bestFolder.size()) {
      best = sid;
      bestFolder = folder;
    }
  }
  return best;
}

bool FillOwners(config::State& state, const UserInfo& protectedUser, const OwnerLookups& with) {
  auto ownerOf = with.ownerOfPath ? with.ownerOfPath : [](std::string_view p) { return ownerOfPath(p); };
  auto lookup = with.lookup ? with.lookup : [](std::string_view s) { return Lookup(s); };
  bool changed = false;
  for (auto& [id, bait] : state.Baits) {
    // An owner once set is kept, so a second call with nothing new returns false.
    if (!bait.Owner.empty() || bait.Files.empty()) continue;
    const std::string& first = bait.Files.front().Path;
    std::string owner;
    // The protected account goes first because its known folders may lie outside its profile, for
    // example on D:, where a search by profile folder finds no one.
    if (Under(first, protectedUser)) {
      owner = protectedUser.SID;
    } else {
      owner = ownerOf(first);
      if (owner.empty()) owner = protectedUser.SID;
    }
    // Still empty only when the protected record has no SID; the bait is then left for a later
    // call.
    if (owner.empty()) continue;
    bait.Owner = owner;
    changed = true;
    if (owner == protectedUser.SID || state.BaitOwners.contains(owner)) continue;
    UserInfo rec;
    if (auto found = lookup(owner)) rec = std::move(*found);
    else rec.SID = owner;
    // The bait settings come from the protected account even when the lookup succeeded; the lookup
    // supplies only identity and folders.
    rec.Variant = protectedUser.Variant;
    rec.Embedded = protectedUser.Embedded;
    rec.Names = protectedUser.Names;
    rec.DecoyBrowser = protectedUser.DecoyBrowser;
    state.BaitOwners[owner] = std::move(rec);
  }
  return changed;
}

std::string Planter(const config::State& state) {
  const config::BaitState* best = nullptr;
  for (const auto& [id, bait] : state.Baits) {
    if (bait.Status == "retired" || bait.Files.empty() || bait.Owner.empty()) continue;
    // Comparing owners on equal times makes the result independent of the map's order.
    if (!best || bait.CreatedAt.Before(best->CreatedAt) ||
        (bait.CreatedAt.Equal(best->CreatedAt) && bait.Owner < best->Owner))
      best = &bait;
  }
  return best ? best->Owner : std::string();
}

namespace detail {

std::string lookupNote(std::string_view account, const Error& err) {
  return fmt::format("the account signed in here ({}) couldn't be looked up ({}): protecting the account Setup runs as",
                     account, err.message());
}

Result<UserInfo> self() {
  auto who = winsec::CurrentUserSID();
  if (!who) return Fail(who.error().Wrap("find who runs VEQ"));
  UserInfo u;
  u.SID = who->SID.str();
  u.Name = who->Name.empty() ? u.SID : who->Name;
  struct Folder {
    p::KnownFolder id;
    std::string* field;
  };
  const Folder folders[] = {
      {p::KnownFolder::Profile, &u.Profile},           {p::KnownFolder::Desktop, &u.Desktop},
      {p::KnownFolder::Documents, &u.Documents},       {p::KnownFolder::Downloads, &u.Downloads},
      {p::KnownFolder::LocalAppData, &u.LocalAppData}, {p::KnownFolder::RoamingAppData, &u.RoamingAppData},
  };
  for (const auto& f : folders)
    if (auto path = p::SHGetKnownFolderPath(f.id)) *f.field = *path;
  if (u.Profile.empty()) return Fail("could not resolve your user profile folder");
  return u;
}

}  // namespace detail

SessionUser SessionAccount() {
  auto session = p::ProcessIdToSessionId(p::CurrentProcessId());
  // Session 0 belongs to services, so there is no signed-in person to protect.
  if (!session || *session == 0) return {};
  auto user = p::WTSQuerySessionInformation(*session, p::WtsInfoClass::UserName);
  auto domain = p::WTSQuerySessionInformation(*session, p::WtsInfoClass::DomainName);
  const std::string name = user ? *user : std::string();
  const std::string dom = domain ? *domain : std::string();
  if (name.empty()) return {};
  const std::string account = dom.empty() ? name : dom + "\\" + name;
  auto a = p::LookupAccountName(account);
  if (!a) return {"", detail::lookupNote(account, a.error())};
  // The name resolved, but to something other than a user; the note words it as an unmapped name.
  if (a->use != p::SidNameUse::User)
    return {"", detail::lookupNote(account, Error("No mapping between account names and security IDs was done.",
                                                  p::kErrorNoneMapped))};
  return {a->sid.str(), ""};
}

Result<Candidate> CurrentCandidate() {
  auto running = winsec::CurrentUserSID();
  if (!running) return Fail(running.error().Wrap("find who runs VEQ"));
  Candidate out;
  SessionUser s = SessionAccount();
  // Lookup is needed only for someone else's account; when the signed-in person runs this, self()
  // reads the folders directly. A failure here ends in a note and the running account, not in an
  // error.
  if (!s.SID.empty() && s.SID != running->SID.str()) {
    auto u = Lookup(s.SID);
    if (u) {
      out.User = std::move(*u);
      return out;
    }
    out.Note = detail::lookupNote(s.SID, u.error());
  } else if (!s.Note.empty()) {
    out.Note = s.Note;
  }
  auto me = detail::self();
  if (!me) return Fail(me.error());
  out.User = std::move(*me);
  return out;
}

Result<UserInfo> Current() {
  auto c = CurrentCandidate();
  if (!c) return Fail(c.error());
  return std::move(c->User);
}

}  // namespace veq::people
