/*
 * Makes sure the data folder is in the right hands before anything is put in it. claimDir opens
 * the folder by handle, judges its kind and owner on that handle, and then takes it over, makes it
 * anew or renames it aside. lockDataDir runs this first, sets the folder's access list next and
 * makes the folders inside it last; a step that fails stops the ones after it. MovedAside finds
 * the renamed folders by the ending claimDir gives their names, so the two must keep to the same
 * one.
 */
#include "config/claim.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/winpath.h"
#include "config/internal.h"
#include "config/secrets.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/sidlookup.h"
#include "winsec/winsec.h"

namespace veq::config {

namespace {

namespace rights = platform::rights;
using platform::FileHandle;

// YYYYMMDD-hhmmss of the local time.
std::string stamp(const ClaimOptions& opts) {
  // The pieces are cut at fixed places, so this depends on the exact layout of the log stamp:
  // "2006-01-02 15:04:05.000" becomes "20060102-150405".
  std::string s = FormatLogStamp(opts.now ? opts.now() : Now());  // "2006-01-02 15:04:05.000"
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) + s.substr(17, 2);
}

// A missing folder and a missing parent count alike. claimDir answers both by going on to make the
// folder, while any other error ends it.
bool notThere(const Error& e) { return Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound); }

// Starts as not trusted, so a verdict nobody filled in refuses the folder. The reason is empty
// when the folder is trusted.
struct Verdict {
  bool trusted = false;
  std::string reason;  // completes a sentence that begins with the folder's path
};

Verdict untrusted(std::string reason) { return Verdict{false, std::move(reason)}; }

// Opens the folder object itself, never following a link.
Result<FileHandle> openItself(std::string_view path, std::uint32_t extra) {
  // Without these privileges the open below still works where plain access allows.
  (void)winsec::EnablePrivilege("SeBackupPrivilege");
  (void)winsec::EnablePrivilege("SeRestorePrivilege");
  // The rights always asked for are what judge needs: read control for the owner, read attributes
  // for the kind of object. Callers add the right to change the folder or to delete it.
  return platform::OpenObjectItself(path, extra | rights::kReadControl | rights::kSynchronize | platform::kFileReadAttributes);
}

// Whether the account belongs to the Administrators group, whatever the group entry's attributes.
Result<bool> inAdministrators(const platform::Sid& sid) {
  auto groups = platform::AuthzGroupSids(sid);
  if (!groups) return Fail(groups.error());
  // An empty list is an error and not a "no", so the reason given is that the groups couldn't be
  // worked out, not that the person is no administrator.
  if (groups->empty()) return Fail("no groups");
  for (const auto& g : *groups)
    if (g == platform::kAdministratorsSid) return true;
  return false;
}

// Goes from the owners known by SID to those that need a lookup. What can't be settled counts as
// untrusted, so a failed lookup never lets a folder through.
Verdict judgeOwner(const platform::Sid& owner) {
  if (owner == platform::kLocalSystemSid || owner == platform::kAdministratorsSid) return {true, ""};
  if (owner == platform::kTrustedInstallerSid) return {true, ""};
  if (owner == platform::CurrentToken().userSid) return {true, ""};
  auto acct = platform::LookupAccountSid(owner);
  // The SID stands in for the name when the lookup fails, so the message can still say whose
  // folder it was.
  std::string name = owner.str();
  if (acct) name = acct->domain.empty() ? acct->name : acct->domain + "\\" + acct->name;
  if (owner == platform::kLocalServiceSid || owner == platform::kNetworkServiceSid)
    return untrusted(fmt::format("was made by {}, who isn't an administrator", name));
  if (!acct)
    return untrusted(fmt::format(
        "was made by {}, an account that couldn't be looked up ({}; deleted since, or its domain can't be reached)",
        name, acct.error().message()));
  if (acct->use != platform::SidNameUse::User)
    return untrusted(fmt::format("is owned by {}, which isn't a person's account", name));
  auto admin = inAdministrators(owner);
  if (!admin)
    return untrusted(fmt::format("was made by {}, whose groups couldn't be worked out ({})", name, admin.error().message()));
  if (*admin) return {true, ""};
  // Reached only when the group list held no Administrators entry. The folder is refused either
  // way; only the wording is different for these accounts.
  if (owner.view().starts_with("S-1-12-1-"))
    return untrusted(fmt::format(
        "was made by {}, a work or school account that may be an administrator by its organisation's say", name));
  return untrusted(fmt::format("was made by {}, who isn't an administrator", name));
}

Verdict judge(const FileHandle& h) {
  auto info = platform::GetFileAttributeTagInfo(h);
  if (!info) return untrusted(fmt::format("couldn't be looked at ({})", info.error().message()));
  // Comes before the folder check because a junction has the directory attribute too and would
  // pass as a folder.
  if (info->FileAttributes & platform::kAttrReparsePoint) return untrusted("is a junction or link (VEQ never makes one)");
  if (!(info->FileAttributes & platform::kAttrDirectory)) return untrusted("isn't a folder");
  auto sd = platform::GetSecurityInfo(h, platform::kOwnerSecurityInformation);
  if (!sd) return untrusted(fmt::format("has an owner that couldn't be read ({})", sd.error().message()));
  if (sd->owner.empty()) return untrusted("has no owner");
  return judgeOwner(sd->owner);
}

// Makes the Administrators group the owner, unless Local System or the group already is.
Status takeOver(const FileHandle& h) {
  // An owner on Windows may rewrite the access list whatever it says. A single person's account,
  // even an administrator's, is therefore replaced by the group. The handle must have been opened
  // with the right to write the owner.
  auto sd = platform::GetSecurityInfo(h, platform::kOwnerSecurityInformation);
  if (!sd) return Fail(sd.error().Wrap("read the folder's owner"));
  if (sd->owner == platform::kLocalSystemSid || sd->owner == platform::kAdministratorsSid) return {};
  platform::SecurityDescriptor admins;
  admins.owner = platform::kAdministratorsSid;
  return platform::SetSecurityInfo(h, platform::kOwnerSecurityInformation, admins);
}

// Moves the very folder object that was judged, never over an existing one.
Status renameHandle(const FileHandle& h, const std::string& to) {
  if (!winpath::IsAbs(to)) return Failf("{} isn't a full path", to);
  return platform::RenameByHandle(h, to, false);
}

// AlreadyThere is a result and not an error: claimDir then judges the folder that somebody else
// made.
enum class Made { New, AlreadyThere };

Result<Made> makePrivateDir(const std::string& path) {
  // Makes the parents only: for C:\a\b this is C:\a. The last folder is left to the call below,
  // which gives it its access list.
  if (auto s = platform::MkdirAll(path.substr(0, path.find_last_of('\\'))); !s) return Fail(s.error());
  auto sd = platform::ParseSddl(kDataDirSDDL);
  if (!sd) return Fail(sd.error());
  // The list is given at creation, so there is no moment when the folder stands with inherited
  // rights. A folder that exists already is reported, not taken as made.
  if (auto s = platform::CreateDirectoryWithSecurity(path, *sd); !s) {
    if (Is(s.error(), codes::kAlreadyExists)) return Made::AlreadyThere;
    return Fail(s.error().Wrap(path));
  }
  auto h = openItself(path, rights::kWriteDac | rights::kWriteOwner);
  if (!h) return Fail(h.error().Wrap(path));
  auto taken = takeOver(*h);
  h->Close();
  if (!taken) return Fail(taken.error());
  return Made::New;
}

// The note goes in as the first line of the new folder's service log.
void dataDirNote(const std::string& path, const std::string& reason, const std::string& movedTo) {
  auto log = logx::New(winpath::Join({path, "service.log"}), false);
  log->Printf("{}", fmt::format("The data folder {} {}: it was moved aside to {} (nothing in it was read or deleted), "
                                "and VEQ started again in a new one, with its default settings. If it was yours, an "
                                "administrator can look at what's in it; delete it once you have.",
                                path, reason, movedTo));
}

// Each round starts with a fresh look at the path. With an untrusted folder, the first round moves
// it aside and the second finds nothing there, makes the new one and writes the note. The rounds
// are limited so that somebody who keeps making the folder can't hold this up for ever.
Status claimDir(const std::string& path, const ClaimOptions& opts) {
  std::string reason, movedTo;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto h = openItself(path, rights::kWriteDac | rights::kWriteOwner);
    if (!h) {
      if (!notThere(h.error())) return Fail(h.error().Wrap(path));
      auto made = makePrivateDir(path);
      if (!made) return Fail(made.error());
      if (*made == Made::AlreadyThere) continue;  // somebody made it meanwhile
      // Only set when an earlier round moved a folder; a first start leaves no note.
      if (!movedTo.empty()) dataDirNote(path, reason, movedTo);
      return {};
    }
    Verdict v = judge(*h);
    if (v.trusted) {
      auto taken = takeOver(*h);
      // Judged once more after the change of owner, and it is this verdict that accepts the
      // folder.
      Verdict again = judge(*h);
      h->Close();
      if (!taken)
        return Fail(taken.error().WithMessage(
            fmt::format("{}: making it the Administrators group's: {}", path, taken.error().message())));
      if (again.trusted) return {};
      reason.clear();
      continue;
    }
    h->Close();
    reason = v.reason;  // so that a failed reopen still says why the folder isn't used
    std::optional<Error> failure;
    if (auto d = openItself(path, rights::kDelete)) {
      // Judged again on the very handle that is moved.
      Verdict second = judge(*d);
      // A folder that has become trusted since the first look stays where it is, and the next
      // round takes it over.
      if (!second.trusted) {
        std::string to = path + ".moved-aside-" + stamp(opts);
        if (auto r = renameHandle(*d, to)) movedTo = to;
        else failure = r.error();
      }
      d->Close();
      reason = second.reason;
    } else {
      failure = d.error();
    }
    // If the folder vanished between the two opens there is nothing left to move, and the next
    // round makes it. Any other failure ends here and keeps its error code.
    if (failure && !notThere(*failure))
      return Fail(Error(fmt::format("{} {}, and couldn't be moved aside ({}): VEQ won't use it; an administrator can "
                                    "delete it",
                                    path, reason, failure->message()),
                        failure->code()));
    if (opts.afterMoveAside && !failure) opts.afterMoveAside();
  }
  // Reached when no round ended with a folder that could be accepted or made.
  return Fail(fmt::format("{} {}, and keeps being made again: VEQ won't use it", path, reason));
}

}  // namespace

Status lockDataDir(const ClaimOptions& opts) {
  const std::string dataDir = paths::DataDir();
  if (auto s = claimDir(dataDir, opts); !s) return s;
  // The folder's list comes before anything is made in it, and reaches what is there already.
  if (auto s = SetSDDL(dataDir, kDataDirSDDL); !s) return s;
  if (auto s = platform::MkdirAll(paths::AlertsDir()); !s) return s;
  const std::string publicDir = paths::PublicDir();
  if (auto s = platform::MkdirAll(publicDir); !s) return s;
  // The public folder gets a list of its own, set once the folder exists.
  return SetSDDL(publicDir, kPublicDirSDDL);
}

// With no options the time is the real clock's and nothing is called after a move.
Status LockDataDir() { return lockDataDir({}); }

std::vector<std::string> MovedAside() {
  const std::string dataDir = paths::DataDir();
  auto cut = dataDir.find_last_of('\\');
  if (cut == std::string::npos) return {};
  const std::string parent = dataDir.substr(0, cut);
  // For a data folder C:\a\b this is "b.moved-aside-", which matches
  // "b.moved-aside-20060102-150405" in C:\a. The comparison ignores case, as Windows names do.
  const std::string prefix = dataDir.substr(cut + 1) + ".moved-aside-";
  std::vector<std::string> out;
  auto entries = platform::ReadDir(parent);
  // A parent that can't be read gives the same empty list as one with nothing moved aside.
  if (!entries) return out;
  for (const auto& e : *entries)
    if (str::HasPrefixFold(e.name, prefix)) out.push_back(parent + "\\" + e.name);
  return out;
}

}  // namespace veq::config
