/*
 * Reads, makes, changes and deletes files below one person's folders through handles opened
 * relative to their parent folder. newFS collects the roots, the SID and the accepted owners that
 * the later checks rely on. A path goes through resolve, which splits it into a root and parts;
 * dirs then walks the parts from openRoot, and parent stops one short so that open or openTheirs
 * can open the last name. openTheirs adds the owner, plain-file and hard-link checks before
 * content is read or rewritten. Failures travel as Error values whose codes callers test with
 * winCode and isRefusal.
 */
#include "baits/guarded.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/secinfo.h"
#include "platform/sidlookup.h"
#include "sysenv/sysenv.h"
#include "winsec/winsec.h"

namespace veq::baits {

namespace p = platform;

namespace {

// Bit 29 of a reparse tag, set when the entry stands for another name. A junction's tag 0xA0000003
// has it, while a cloud file's 0x9000001A doesn't, so placeholders aren't mistaken for links.
constexpr std::uint32_t kNameSurrogate = 0x20000000;
constexpr std::uint32_t kShareAll = p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete;

// "%s: %w"
Error at(std::string_view path, const Error& err) { return Error(fmt::format("{}: {}", path, err.message()), err.code()); }

// "%s %w (%w)" with errNotThere and the Windows error.
Error notThereAt(std::string_view path, const Error& win) {
  // The error's own code becomes kNotThereCode; the Windows error is kept only in the text.
  return Error(fmt::format("{} {} ({})", path, errNotThere().message(), win.message()), kNotThereCode);
}

Error linkAt(std::string_view path) {
  return Error(fmt::format("{} {}: VEQ doesn't follow it", path, errElsewhere().message()), kElsewhereCode);
}

Error hardLinkAt(std::string_view path) {
  return Error(fmt::format("{} {} (it has another name: a hard link): VEQ won't use it", path, errElsewhere().message()),
               kElsewhereCode);
}

// A Windows error with the system's text for its code.
Error winError(ErrorCode code) { return Error(p::FormatSystemMessage(code), code); }

// Errors of the platform's own path calls carry a Win32 code and their own words; the layer
// words them as Windows does.
Error asWin(const Error& err) {
  // Errors without a Win32 code pass through with their own words, since there is no system text
  // to look up for them.
  if (err.win32() != 0) return winError(err.win32());
  return err;
}

// Asks winCode, so a not-found error is recognised even after refusal has marked it. The at helper
// keeps the code too, so adding a path to the text doesn't hide it.
bool notFound(const Error& err) {
  ErrorCode c = winCode(err);
  return c == codes::kFileNotFound || c == codes::kPathNotFound || c == 53;
}

}  // namespace

// ---- fixed errors ----

Error errNotYours() { return Error("isn't yours", kNotYoursCode); }
Error errElsewhere() { return Error("leads somewhere else (a junction or link)", kElsewhereCode); }
Error errNotThere() { return Error("isn't there, and VEQ doesn't make your own folders", kNotThereCode); }

// Access denied, code 5, becomes 0xE0100005: the high half marks the refusal and winCode gets 5
// back from the low half. An inner error with no Windows code gives the bare mark, which still
// counts as a refusal.
Error refusal(const Error& inner) { return Error(inner.message(), kRefusalMark | (winCode(inner) & 0xFFFF)); }

// Compares the whole high half, so kNotYoursCode and its neighbours, whose high half is 0xE000,
// aren't taken for refusals.
bool isRefusal(const Error& err) { return (err.code() & 0xFFFF0000) == kRefusalMark; }

ErrorCode winCode(const Error& err) {
  if (isRefusal(err)) return err.code() & 0xFFFF;
  return err.win32();
}

// ---- paths ----

Status winPath(std::string_view path) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Four characters is the shortest path that names something, such as C:\a; a bare drive root is
  // refused here.
  if (path.size() < 4 || path.size() > 2000 || !letter(path[0]) || path[1] != ':' || path[2] != '\\')
    return Failf("{} isn't a full path on a drive of this PC (C:\\\u2026)", Quote(path));
  // A path that would change when cleaned is refused, not repaired, so the text that was checked
  // is the text that is later split and opened. C:\a\..\b fails here.
  if (path.find('/') != std::string_view::npos || winpath::Clean(path) != path)
    return Failf("{} isn't written plainly (doubled \\, a . or .. part, a / or a trailing \\)", Quote(path));
  // Position 3 is just after the drive and its backslash, so what is split is names only.
  for (const auto& part : str::Split(path.substr(3), "\\"))
    if (auto s = paths::WinName(part); !s) return s;
  return {};
}

std::optional<std::vector<std::string>> below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  if (folder.empty()) return std::nullopt;
  if (str::EqualFold(path, folder)) return std::vector<std::string>{};
  // The extra 2 asks for the separator and at least one character after it, so the parts are not
  // empty here.
  if (path.size() >= folder.size() + 2 && path[folder.size()] == '\\' &&
      str::EqualFold(path.substr(0, folder.size()), folder))
    return str::Split(path.substr(folder.size() + 1), "\\");
  return std::nullopt;
}

// ---- handles ----

Result<Opened> ntOpenShare(const p::FileHandle& folder, std::string_view name, std::uint32_t access,
                           std::uint32_t disposition, std::uint32_t options, std::uint32_t share, bool follow) {
  // Synchronous handles need the synchronize right, which is added to the access below together
  // with the right to read attributes. Without the latter, the link, hard-link and identity checks
  // couldn't query a handle opened with access 0.
  std::uint32_t opts = options | p::kFileSynchronousIoNonalert;
  // Opens a link itself instead of its target, which is what lets noRedirect see the link
  // afterwards.
  if (!follow) opts |= p::kFileOpenReparsePoint;
  auto r = p::NtCreateFileEx(folder, name, access | p::kSynchronize | p::kFileReadAttributes, disposition, opts, share,
                             p::kObjCaseInsensitive);
  // Callers compare Win32 codes, so the NT status is translated here; an error without a status is
  // treated as a general failure.
  if (!r) return Fail(winError(p::RtlNtStatusToDosError(r.error().ntstatus().value_or(p::ntstatus::kUnsuccessful))));
  if (!r->Handle.Valid()) return Fail(winError(codes::kInvalidHandle));
  return r;
}

Result<Opened> ntOpen(const p::FileHandle& folder, std::string_view name, std::uint32_t access,
                      std::uint32_t disposition, std::uint32_t options, bool follow) {
  return ntOpenShare(folder, name, access, disposition, options, kShareAll, follow);
}

Result<p::FileAttributeTagInfo> attrs(const p::FileHandle& h) {
  auto a = p::GetFileAttributeTagInfo(h);
  if (!a) return Fail(asWin(a.error()));
  return a;
}

Status noRedirect(const p::FileHandle& h, std::string_view path) {
  auto a = attrs(h);
  if (!a) return Fail(at(path, a.error()));
  // The tag means something only when the reparse attribute is set, so both are tested. A reparse
  // point that isn't a name surrogate passes.
  if ((a->FileAttributes & p::kAttrReparsePoint) && (a->ReparseTag & kNameSurrogate)) return Fail(linkAt(path));
  return {};
}

// Folders pass whatever their link count. A failed query answers false, so callers treat a file
// they can't examine like one with a second name.
bool oneName(const p::FileHandle& h) {
  auto i = p::GetFileInformationByHandle(h);
  return i && ((i->FileAttributes & p::kAttrDirectory) || i->NumberOfLinks == 1);
}

bool plainFile(const p::FileHandle& h) {
  auto a = p::GetFileAttributeTagInfo(h);
  if (!a || (a->FileAttributes & p::kAttrDirectory)) return false;
  if ((a->FileAttributes & p::kAttrReparsePoint) && (a->ReparseTag & kNameSurrogate)) return false;
  return p::GetFileType(h) == p::kFileTypeDisk;
}

// The volume serial and the two halves of the file index identify a file. Keep both handles open
// while comparing, because an index can be reused once its file is gone.
bool sameFile(const p::FileHandle& a, const p::FileHandle& b) {
  auto x = p::GetFileInformationByHandle(a);
  auto y = p::GetFileInformationByHandle(b);
  return x && y && x->VolumeSerialNumber == y->VolumeSerialNumber && x->FileIndexHigh == y->FileIndexHigh &&
         x->FileIndexLow == y->FileIndexLow;
}

std::optional<p::Sid> owner(const p::FileHandle& h) {
  auto sd = p::GetSecurityInfo(h, p::kOwnerSecurityInformation);
  if (!sd || sd->owner.empty()) return std::nullopt;
  return sd->owner;
}

std::int64_t fileTime(const Time& t) { return ToFiletime(t); }

// The handle needs delete access, and the name goes when the handle is closed. The extended call
// also removes read-only files and frees the name while others still hold the file open; where it
// fails, the older call is tried. A folder that isn't empty is reported at once, as the older call
// couldn't delete it either.
Status deleteOnHandle(const p::FileHandle& h) {
  auto ex = p::SetFileDispositionInfoEx(
      h, p::kDispositionDelete | p::kDispositionPosixSemantics | p::kDispositionIgnoreReadonly);
  if (ex || Is(ex.error(), codes::kDirNotEmpty)) return ex;
  return p::SetFileDispositionInfo(h, true);
}

Result<p::FileHandle> procReOpenFile(const p::FileHandle& h, std::uint32_t access) {
  return p::ReOpenFile(h, access, p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete,
                       p::kFileFlagOpenReparsePoint);
}

Status writeAll(const p::FileHandle& h, std::string_view content) {
  while (!content.empty()) {
    auto n = p::WriteHandle(h, content);
    if (!n) return Fail(asWin(n.error()));
    // A write that takes nothing would leave the content unchanged and the loop would never end,
    // so it is turned into an error.
    if (*n == 0) return Fail(winError(codes::kInvalidParameter));
    // A write may take only part: with 10 bytes given and 4 taken, the next round offers the last
    // 6. An error later on leaves the earlier bytes in the file.
    content.remove_prefix(*n);
  }
  return {};
}

// Decides whether dirs and writeNew mark a failure as a refusal. A sharing violation or a name
// that already exists isn't in the set, so those stay ordinary errors.
bool refusedErrno(const Error& err) {
  ErrorCode c = winCode(err);
  return c == codes::kFileNotFound || c == codes::kPathNotFound || c == codes::kAccessDenied || c == 225 || c == 226 ||
         (c >= 358 && c <= 404) || c == 426;
}

// Access denied is in this set and in refusedErrno's, so one error can satisfy both tests.
bool busy(const Error& err) {
  ErrorCode c = winCode(err);
  return c == codes::kSharingViolation || c == codes::kAccessDenied || c == 33;
}

// ---- making the layer ----

bfs newFS(const UserInfo& person) {
  // If the SID can't be parsed, sid and owners stay empty: theirs then accepts no file,
  // restoreMode is off, and only the profile can be a root.
  bfs fs;
  if (auto sid = p::Sid::Parse(person.SID)) {
    fs.sid = *sid;
    fs.owners.push_back(*sid);
  }
  std::string profile = sysenv::ProfileDir(person.SID);
  // The profile is not marked owned, so openRoot doesn't compare its owner with the person.
  if (!profile.empty()) fs.roots.push_back({profile, false});
  for (const std::string* f : {&person.Desktop, &person.Documents, &person.Downloads}) {
    if (!winpath::IsAbs(*f)) continue;
    std::string c = winpath::Clean(*f);
    // Both the cleaned and the long form are kept, so ownOrAbove recognises these folders in
    // either spelling.
    fs.own.push_back(c);
    fs.own.push_back(paths::Long(c));
  }
  // Roots outside the profile are accepted only after an owner check, which is impossible without
  // a SID.
  if (!fs.sid) return fs;
  for (const std::string* f :
       {&person.Desktop, &person.Documents, &person.Downloads, &person.LocalAppData, &person.RoamingAppData}) {
    if (!winpath::IsAbs(*f)) continue;
    // A known folder inside the profile is already reached through the profile root, so it gets no
    // root of its own.
    if (!profile.empty() && (below(*f, profile) || paths::Same(*f, profile))) continue;
    fs.roots.push_back({winpath::Clean(*f), true});
  }
  return fs;
}

// ---- walking ----

Result<Resolved> bfs::resolve(std::string_view path) const {
  if (auto s = winPath(path); !s) return Fail(s.error());
  for (const auto& r : roots) {
    // The path may use either spelling of the root, but the result carries the stored one, so the
    // walk starts from the same place in both cases. The first root that matches wins, and the
    // profile, when known, comes first.
    for (const std::string& form : {r.path, paths::Long(r.path)}) {
      if (auto parts = below(path, form)) return Resolved{r.path, r.owned, std::move(*parts)};
    }
  }
  return Failf("{} isn't in your own user folder: VEQ only puts baits there", path);
}

bool bfs::ownedByPerson(const p::FileHandle& h) const {
  auto o = owner(h);
  // An unreadable owner or a missing SID answers false, so doubt counts as not owned.
  return o && sid && *o == *sid;
}

Result<p::FileHandle> bfs::openRoot(std::string_view root, bool owned) const {
  // Backup semantics is what lets this call open a folder at all. noRedirect isn't applied to the
  // root; the link checks start with the first component below it.
  auto h = p::CreateFileExisting(root, 0x1200A0, kShareAll, p::kFileFlagBackupSemantics);
  if (!h) {
    Error win = asWin(h.error());
    if (owned && notFound(win)) return Fail(notThereAt(root, win));
    return Fail(at(root, win));
  }
  auto info = p::GetFileInformationByHandle(*h);
  if (!info || !(info->FileAttributes & p::kAttrDirectory)) return Failf("{} isn't a folder", root);
  if (owned && !ownedByPerson(*h)) return Failf("{} doesn't belong to you, so VEQ puts no baits there", root);
  return h;
}

// The arguments of below are swapped on purpose: it asks whether one of the person's folders lies
// at or under the path. With D:\Data\Desktop in the list, D:\Data and D:\Data\Desktop answer true,
// and D:\Data\Desktop\x answers false.
bool bfs::ownOrAbove(std::string_view path) const {
  for (const auto& o : own)
    if (below(o, path)) return true;
  return false;
}

// Holds one folder handle at a time and opens the next name relative to it, so a folder already
// passed can't be swapped to divert the walk. With no parts it returns the root's handle. With
// make set, missing folders are created, except those ownOrAbove protects.
Walked bfs::dirs(std::string_view root, bool owned, const std::vector<std::string>& parts, bool make) const {
  Walked w;
  auto r = openRoot(root, owned);
  if (!r) {
    w.err = r.error();
    return w;
  }
  p::FileHandle cur = std::move(*r);
  std::string path(root);
  for (const auto& part : parts) {
    path += '\\';
    path += part;
    const bool kept = make && ownOrAbove(path);
    const std::uint32_t disposition = make && !kept ? p::kFileOpenIf : p::kFileOpen;
    auto next = ntOpen(cur, part, p::kFileTraverse, disposition, p::kFileDirectoryFile);
    // The child's handle stands on its own, so the parent's can be closed before the result is
    // looked at.
    cur.Close();
    if (!next) {
      const Error& e = next.error();
      // Must come before the refusal test: not found is in refusedErrno's set too, and would
      // otherwise be reported as Windows refusing instead of a missing folder of the person's own.
      if (kept && notFound(e)) w.err = notThereAt(path, e);
      else if (make && refusedErrno(e)) w.err = refusal(at(path, e));
      else w.err = at(path, e);
      return w;
    }
    // Recorded before the link check, so a folder made here is listed even when the walk stops
    // right after.
    if (next->Information == p::kFileCreated) w.made.push_back(path);
    if (auto s = noRedirect(next->Handle, path); !s) {
      w.err = s.error();
      return w;
    }
    cur = p::FileHandle(std::move(next->Handle));  // through a temporary: see NtCreateFileEx
  }
  w.handle = std::move(cur);
  return w;
}

Result<ParentDir> bfs::parent(std::string_view path) const {
  auto r = resolve(path);
  if (!r) return Fail(r.error());
  if (r->parts.empty()) return Failf("{} is a user folder itself", path);
  // For root\a\b\f.txt the walk covers a and b, and f.txt is returned as the last name. Nothing is
  // created on the way, so a missing folder is an error.
  std::vector<std::string> up(r->parts.begin(), r->parts.end() - 1);
  auto w = dirs(r->root, r->owned, up, false);
  if (w.err) return Fail(*w.err);
  return ParentDir{std::move(w.handle), r->parts.back()};
}

// Refuses links but checks neither the owner nor hard links; callers that need those checks add
// them on the returned handle.
Result<Opened> bfs::open(std::string_view path, std::uint32_t access, std::uint32_t disposition,
                         std::uint32_t options) const {
  auto par = parent(path);
  if (!par) return Fail(par.error());
  auto h = ntOpen(par->dir, par->last, access, disposition, options);
  par->dir.Close();
  if (!h) return Fail(at(path, h.error()));
  if (auto s = noRedirect(h->Handle, path); !s) return Fail(s.error());
  return h;
}

Status bfs::theirs(const p::FileHandle& h, std::string_view path) const {
  auto o = owner(h);
  if (!o) return Failf("couldn't tell whose {} is: left alone", path);
  // An empty owners list matches nothing, so each file is then refused.
  for (const auto& sid : owners)
    if (*o == sid) return {};
  std::string who = o->str();
  // If the account lookup fails, the message shows the SID itself.
  if (auto a = p::LookupAccountSid(*o)) who = a->domain.empty() ? a->name : a->domain + "\\" + a->name;
  return Fail(Error(fmt::format("{} {} (it belongs to {}): VEQ makes baits only of your own files", path,
                                errNotYours().message(), who),
                    kNotYoursCode));
}

// Opens the file twice: first with just enough access to examine it, then with the access wanted.
// The first handle and the parent's stay open until the end, so both opens look in the same folder
// and the two files can be compared.
Result<p::FileHandle> bfs::openTheirs(std::string_view path, std::uint32_t access) const {
  auto par = parent(path);
  if (!par) return Fail(par.error());
  auto first = ntOpen(par->dir, par->last, p::kReadControl, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!first) return Fail(at(path, first.error()));
  if (auto s = noRedirect(first->Handle, path); !s) return Fail(s.error());
  // A pipe or a device under a person's file name would hold a read up for as long as it likes.
  if (!plainFile(first->Handle)) return Failf("{} isn't a plain file: VEQ leaves it alone", path);
  if (!oneName(first->Handle)) return Fail(hardLinkAt(path));
  if (auto s = theirs(first->Handle, path); !s) return Fail(s.error());
  auto a = attrs(first->Handle);
  // Links were refused above, so a reparse point left here is another kind, such as a cloud
  // placeholder. It has to be opened normally for its data to be supplied.
  const bool follow = a && (a->FileAttributes & p::kAttrReparsePoint);
  if (afterChecks) afterChecks();
  // The access wanted is asked for only now that every check has passed.
  auto second = ntOpen(par->dir, par->last, access, p::kFileOpen, p::kFileNonDirectoryFile, follow);
  if (!second) return Fail(at(path, second.error()));
  // The name may have been given to another file between the two opens; the checks then say
  // nothing about the file now open, so it is dropped.
  if (!sameFile(first->Handle, second->Handle)) return Failf("{} changed while VEQ looked at it: left alone", path);
  return std::move(second->Handle);
}

// ---- operations ----

Result<bool> bfs::exists(std::string_view path) const {
  auto h = open(path, 0, p::kFileOpen, 0);
  if (!h) {
    // A missing folder on the way also counts as not existing, while a link at the end is an error
    // and not a yes.
    if (notFound(h.error())) return false;
    return Fail(h.error());
  }
  return true;
}

MadeDirs bfs::mkdirAll(std::string_view folder) const {
  MadeDirs out;
  if (!winpath::IsAbs(folder)) {
    out.err = Error(fmt::format("Windows didn't say where your folder for it is ({}): it {}", Quote(folder),
                                errNotThere().message()),
                    kNotThereCode);
    return out;
  }
  auto r = resolve(folder);
  if (!r) {
    out.err = r.error();
    return out;
  }
  auto w = dirs(r->root, r->owned, r->parts, true);
  // The walk goes downwards, so the front is the topmost new folder. If a exists and a\b\c is
  // asked for, this is a\b.
  if (!w.made.empty()) out.first = w.made.front();
  out.err = std::move(w.err);
  return out;
}

Result<OwnContent> bfs::readOwn(std::string_view path, std::int64_t limit) const {
  auto h = openTheirs(path, p::kFileReadData);
  if (!h) return Fail(h.error());
  auto info = p::GetFileInformationByHandle(*h);
  if (!info) return Fail(asWin(info.error()));
  // Joins the two 32-bit halves: high 1 and low 0 make 4294967296.
  const std::int64_t size = (static_cast<std::int64_t>(info->FileSizeHigh) << 32) | info->FileSizeLow;
  if (size > limit) return OwnContent{std::nullopt, size};
  std::string buf;
  buf.reserve(static_cast<std::size_t>(size));
  char piece[32768];
  // The file may grow after its size was taken, so the limit is checked again while reading. With
  // a limit of 40000, one full piece gives 32768 and reading goes on; a second gives 65536, which
  // ends the loop and returns no content.
  while (static_cast<std::int64_t>(buf.size()) <= limit) {
    auto n = p::ReadHandle(*h, piece);
    if (!n || *n == 0) break;
    buf.append(piece, *n);
  }
  const auto got = static_cast<std::int64_t>(buf.size());
  if (got > limit) return OwnContent{std::nullopt, got};
  return OwnContent{std::move(buf), got};
}

// True only when sid is set, and the code that dereferences sid to set an owner depends on that.
bool bfs::restoreMode() const { return sid && winsec::EnablePrivilege("SeRestorePrivilege").has_value(); }

NewFile bfs::writeNew(std::string_view path, std::string_view content) const {
  NewFile out;
  const bool restore = restoreMode();
  auto par = parent(path);
  if (!par) {
    out.err = par.error();
    return out;
  }
  // Changing the owner needs the write-owner right, and ownedByPerson needs read control to see
  // the present one. Both are asked for only when the restore privilege is there to back them.
  std::uint32_t access = p::kFileWriteData | (restore ? p::kWriteOwner | p::kReadControl : 0);
  std::uint32_t options = p::kFileNonDirectoryFile | (restore ? p::kFileOpenForBackupIntent : 0);
  // The create disposition fails if the name exists, so an existing file is neither opened nor
  // overwritten.
  auto h = ntOpen(par->dir, par->last, access, p::kFileCreate, options);
  par->dir.Close();
  if (!h) {
    out.err = refusedErrno(h.error()) ? refusal(at(path, h.error())) : at(path, h.error());
    return out;
  }
  // Set before the steps that can still fail, so the caller learns that a file was left behind.
  out.created = true;
  if (auto s = noRedirect(h->Handle, path); !s) {
    out.err = s.error();
    return out;
  }
  if (auto s = writeAll(h->Handle, content); !s) {
    out.err = at(path, s.error());
    return out;
  }
  // A new file may belong to the account VEQ runs as. Giving it to another SID is what the restore
  // privilege is for.
  if (restore && !ownedByPerson(h->Handle)) {
    p::SecurityDescriptor sd;
    sd.owner = *sid;
    (void)p::SetSecurityInfo(h->Handle, p::kOwnerSecurityInformation, sd);  // the file stays usable as it is
  }
  return out;
}

Status bfs::rewrite(std::string_view path, std::string_view content) const {
  auto h = openTheirs(path, p::kFileWriteData);
  if (!h) return Fail(h.error());
  // The old content goes first, so that shorter new content leaves no old tail. If the write then
  // fails, the file stays empty or partly written.
  if (auto s = p::SetEndOfFile(*h, 0); !s) return Fail(at(path, asWin(s.error())));
  if (auto s = writeAll(*h, content); !s) return Fail(at(path, s.error()));
  return {};
}

Status bfs::remove(std::string_view path) const {
  // Deleting takes away this name only, so a file with a second name keeps its data under the
  // other one.
  auto h = open(path, p::kDelete, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!h) return Fail(h.error());
  return deleteOnHandle(h->Handle);
}

// Works on an empty folder only; one with anything in it stays and gives false.
bool bfs::removeDir(std::string_view path) const {
  auto h = open(path, p::kDelete, p::kFileOpen, p::kFileDirectoryFile);
  return h && deleteOnHandle(h->Handle).has_value();
}

bool bfs::plainDir(std::string_view path) const {
  return open(path, 0, p::kFileOpen, p::kFileDirectoryFile).has_value();
}

void bfs::setTimes(std::string_view path, const Time& created, const Time& accessed, const Time& modified) const {
  auto h = open(path, p::kFileWriteAttributes, p::kFileOpen, 0);
  if (!h || !oneName(h->Handle)) return;
  // The last two zeros tell Windows to leave the change time and the attributes as they are.
  p::FileBasicInfo info{fileTime(created), fileTime(accessed), fileTime(modified), 0, 0};
  (void)p::SetFileBasicInfo(h->Handle, info);  // ageing is best effort
}

namespace {

// Covers what a walk does with the handle: list it, set its times through setTimesOn and, with
// restore, its owner through ownedByOn.
std::uint32_t walkAccess(bool restore) {
  return p::kFileListDirectory | p::kFileReadAttributes | p::kFileWriteAttributes |
         (restore ? p::kWriteOwner | p::kReadControl : 0);
}

}  // namespace

Result<p::FileHandle> bfs::openDir(std::string_view path) const {
  // Asked once and kept, so the access and the backup option below agree with each other.
  const bool restore = restoreMode();
  auto h = open(path, walkAccess(restore), p::kFileOpen,
                p::kFileDirectoryFile | (restore ? p::kFileOpenForBackupIntent : 0));
  if (!h) return Fail(h.error());
  return std::move(h->Handle);
}

// The folder handle stays open and remains the caller's. The name isn't run through resolve, so
// staying below a root rests on dir having come from openDir or openDirAt. Link errors here show
// the bare name.
Result<p::FileHandle> bfs::openDirAt(const p::FileHandle& dir, std::string_view name) const {
  const bool restore = restoreMode();
  auto h = ntOpen(dir, name, walkAccess(restore), p::kFileOpen,
                  p::kFileDirectoryFile | (restore ? p::kFileOpenForBackupIntent : 0));
  if (!h) return Fail(h.error());
  if (auto s = noRedirect(h->Handle, name); !s) return Fail(s.error());
  return std::move(h->Handle);
}

void bfs::setTimesOn(const p::FileHandle& h, const Time& created, const Time& accessed, const Time& modified) const {
  if (!oneName(h)) return;
  p::FileBasicInfo info{fileTime(created), fileTime(accessed), fileTime(modified), 0, 0};
  (void)p::SetFileBasicInfo(h, info);  // ageing is best effort
}

void bfs::ownedByOn(const p::FileHandle& h) const {
  // restoreMode comes first because it guarantees that sid is set. A file with a second name is
  // skipped, since the owner would change under both names.
  if (!restoreMode() || !oneName(h) || ownedByPerson(h)) return;
  p::SecurityDescriptor sd;
  sd.owner = *sid;
  (void)p::SetSecurityInfo(h, p::kOwnerSecurityInformation, sd);  // best effort
}

void bfs::ownedBy(std::string_view path) const {
  if (!restoreMode()) return;
  // Neither the folder nor the file option is given, so this works on both.
  auto h = open(path, p::kWriteOwner | p::kReadControl, p::kFileOpen, p::kFileOpenForBackupIntent);
  if (!h || !oneName(h->Handle) || ownedByPerson(h->Handle)) return;
  p::SecurityDescriptor sd;
  sd.owner = *sid;
  (void)p::SetSecurityInfo(h->Handle, p::kOwnerSecurityInformation, sd);  // best effort
}

void bfs::indexedLikeFolder(std::string_view path) const {
  auto par = parent(path);
  if (!par) return;
  auto h = ntOpen(par->dir, par->last, p::kFileWriteAttributes, p::kFileOpen, p::kFileNonDirectoryFile);
  if (!h || !noRedirect(h->Handle, path) || !oneName(h->Handle)) return;
  auto fileA = attrs(h->Handle);
  // The parent's handle is kept open here, unlike in open, because its attributes are needed too.
  auto dirA = attrs(par->dir);
  if (!fileA || !dirA) return;
  const std::uint32_t want = dirA->FileAttributes & p::kAttrNotContentIndexed;
  // Nothing is written when the file already agrees with its folder.
  if ((fileA->FileAttributes & p::kAttrNotContentIndexed) == want) return;
  // Replaces just the index bit, then keeps only the bits in the mask. A file with 0x420 in a
  // folder with the bit 0x2000 set gives 0x2420, and the mask leaves 0x2020.
  std::uint32_t a = ((fileA->FileAttributes & ~p::kAttrNotContentIndexed) | want) & 0x3127;
  // Zero attributes would mean no change, so clearing the last bit has to be written as the normal
  // attribute. The zero times leave the file's times alone.
  p::FileBasicInfo info{0, 0, 0, 0, a == 0 ? p::kAttrNormal : a};
  (void)p::SetFileBasicInfo(h->Handle, info);  // best effort
}

Status bfs::sacl(std::string_view path, const HandleOp& op) const {
  // The privilege must be on before the open, because Windows grants access to audit entries only
  // to a caller that has it enabled.
  if (auto s = winsec::EnablePrivilege("SeSecurityPrivilege"); !s) return s;
  auto h = open(path, p::rights::kAccessSystemSecurity | p::rights::kReadControl, p::kFileOpen,
                p::kFileNonDirectoryFile);
  if (!h) return Fail(h.error());
  // Audit entries belong to the file and not to one name, so changing them would also affect the
  // file under its other name.
  if (!oneName(h->Handle)) return Fail(hardLinkAt(path));
  return op(h->Handle);
}

Status bfs::setTripwire(std::string_view path) const { return sacl(path, winsec::SetBaitAuditHandle); }
Status bfs::clearTripwire(std::string_view path) const { return sacl(path, winsec::ClearAuditHandle); }

Result<bool> bfs::hasTripwire(std::string_view path) const {
  Result<bool> has = false;
  // Two results come back: the status tells whether the file could be opened for the look, and has
  // carries the answer or the error of the look itself.
  auto s = sacl(path, [&has](const p::FileHandle& h) -> Status {
    has = winsec::HasBaitAuditHandle(h);
    return {};
  });
  if (!s) return Fail(s.error());
  return has;
}

Result<bool> HasTripwire(const UserInfo& person, std::string_view path) { return newFS(person).hasTripwire(path); }

}  // namespace veq::baits
