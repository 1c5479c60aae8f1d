/*
 * Opens files by drive-letter path while refusing links anywhere on the way, and derives IDs,
 * times and sizes from the resulting handles. openFor checks the path's form with split and the
 * drive with rootOf, then opens the whole remainder at once with reparsing forbidden. If that
 * meets a reparse point, walkOpen goes component by component to tell links from placeholders, and
 * contents judges the file reached. The handle has attribute access only; readHandle turns it into
 * one for data. Probe, ID and Identify wrap openFor, and what is learned about a file comes from
 * its handle, not from a second path lookup.
 */
#include "safefile/opener.h"

#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "safefile/safefile.h"

namespace veq::safefile {

namespace p = veq::platform;

namespace detail {

namespace {
constexpr std::uint32_t kDontReparseAttrs = p::kObjCaseInsensitive | p::kObjDontReparse;  // 0x1040
// The colon keeps stream names out of components. The slash is here because NT takes it as an
// ordinary character, not as a separator.
constexpr std::string_view kRefused = "/*?\"<>|:";

// NT opens do no Win32 path clean-up, so "." and ".." would not be resolved. The empty check
// refuses doubled and trailing backslashes.
bool goodComponent(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find_first_of(kRefused) == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}
}  // namespace

Error heldError() { return Error("held under an oplock", kHeldCode); }
Error notSameError() { return Error("not the same file", kNotSameCode); }

bool cloudTag(std::uint32_t tag) { return (tag & ~0xF000u) == p::kTagCloud; }
bool placeholderTag(std::uint32_t tag) { return cloudTag(tag) || tag == p::kTagProjfs; }
// The name-surrogate bit: Windows sets it in tags whose reparse point stands for another name,
// such as symbolic links and mount points.
bool linkTag(std::uint32_t tag) { return (tag & 0x20000000u) != 0; }
bool isLink(std::uint32_t tag) { return tag != 0 && !placeholderTag(tag) && linkTag(tag); }

// Cuts "C:\T\f.txt" into "C:\" and "T\f.txt". At least one character must follow the root, so
// "C:\" alone fails.
Split split(std::string_view path) {
  if (path.size() < 4 || !std::isalpha(static_cast<unsigned char>(path[0])) ||
      static_cast<unsigned char>(path[0]) >= 0x80 || path[1] != ':' || path[2] != '\\')
    return {};
  std::string_view rest = path.substr(3);
  for (const auto& c : str::Split(rest, "\\"))
    if (!goodComponent(c)) return {};
  return {std::string(path.substr(0, 3)), std::string(rest), true};
}

Result<p::FileHandle> rootOf(std::string_view root) {
  // The type is asked before the root is opened, so a mapped network drive is turned away without
  // an open.
  std::uint32_t type = p::GetDriveType(root);
  if (type != p::kDriveRemovable && type != p::kDriveFixed && type != p::kDriveCdrom)
    return Fail("not a local drive", kNotLocalCode);
  return p::OpenForAttributes(root);
}

Result<p::FileHandle> ntCreate(const p::FileHandle& folder, std::string_view name, std::uint32_t access,
                               std::uint32_t options, std::uint32_t attrs) {
  if (!utf::Valid(name)) return Fail("the name is not valid UTF-8", codes::kInvalidParameter);
  // Synchronous I/O needs kSynchronize in the access. kFileCompleteIfOplocked makes the open
  // return at once instead of waiting for the oplock's holder to give way.
  auto h = p::NtCreateFile(folder, name, access | p::kSynchronize,
                           options | p::kFileSynchronousIoNonalert | p::kFileCompleteIfOplocked, attrs);
  if (!h) {
    if (Is(h.error(), p::ntstatus::kOplockBreakInProgress)) return Fail(heldError());
    return Fail(h.error());
  }
  return h;
}

Result<p::FileHandle> ntOpenOpts(const p::FileHandle& folder, std::string_view name, std::uint32_t access,
                                 std::uint32_t options) {
  return ntCreate(folder, name, access, options, kDontReparseAttrs);
}

Result<p::FileHandle> ntOpen(const p::FileHandle& folder, std::string_view name, std::uint32_t access) {
  return ntOpenOpts(folder, name, access, p::kFileOpenReparsePoint | p::kFileNonDirectoryFile);
}

// 0 stands both for no reparse point and for a failed query; contents treats 0 on a file with the
// reparse attribute as a link.
std::uint32_t tagOf(const p::FileHandle& h) {
  auto t = p::GetFileAttributeTagInfo(h);
  if (!t || !(t->FileAttributes & p::kAttrReparsePoint)) return 0;
  return t->ReparseTag;
}

// Each component is opened relative to the handle of the one before, so a folder already checked
// can't be swapped by renaming something on the path.
Walked walkOpen(const p::FileHandle& root, std::string_view rest, std::uint32_t lastOptions) {
  Walked w;
  auto comps = str::Split(rest, "\\");
  p::FileHandle cur;  // none while at the root
  for (std::size_t i = 0; i < comps.size(); ++i) {
    std::uint32_t opts = p::kFileOpenReparsePoint;
    // lastOptions may demand a non-folder, which would fail on the folders before the last
    // component.
    if (i + 1 == comps.size()) opts |= lastOptions;
    auto h = ntOpenOpts(cur.Valid() ? cur : root, comps[i], p::kFileReadAttributes, opts);
    // The parent is closed only now, because the open above was relative to it.
    cur.Close();
    if (!h) {
      w.err = h.error();
      w.failed = true;
      return w;
    }
    if (isLink(tagOf(*h))) {
      w.skip = std::string(kLinkText);
      return w;
    }
    cur = p::FileHandle(std::move(*h));  // through a temporary: see NtCreateFileEx
  }
  w.handle = std::move(cur);
  return w;
}

// The order decides the wording: a cloud file that needs a recall gets kCloudText before its
// reparse tag is looked at. A placeholder without recall attributes falls through and counts as a
// plain file.
Contents contents(std::uint32_t attributes, std::uint32_t tag) {
  if (attributes & (p::kAttrRecallOnOpen | p::kAttrRecallOnDataAccess)) return {std::string(kCloudText), false};
  if (attributes & p::kAttrDirectory) return {std::string(kNotPlainText), false};
  if ((attributes & p::kAttrReparsePoint) && !placeholderTag(tag)) {
    if (tag == 0 || linkTag(tag)) return {std::string(kLinkText), false};
    // Neither link nor placeholder, such as a dedup tag: the data must be read through the filter,
    // which the true tells readHandle.
    return {std::string(), true};
  }
  return {std::string(), false};
}

// A valid handle in the result means success. Otherwise either skip holds the reason or missing is
// set with skip empty.
Opened openFor(std::string_view path, bool identityOnly) {
  Opened o;
  auto sp = split(path);
  if (!sp.ok) {
    // The search starts after the drive's own colon, so "C:\T\f.txt:x" is named as a stream, while
    // "C:T\f.txt" goes on to NotLocalWord.
    if (path.size() > 3 && path[1] == ':' && path.substr(2).find(':') != std::string_view::npos)
      o.skip = std::string(kStreamText);
    else
      o.skip = NotLocalWord(path);
    return o;
  }
  auto root = rootOf(sp.root);
  if (!root) {
    o.skip = std::string(kNotDriveLetter);
    return o;
  }
  auto h = ntOpen(*root, sp.rest, p::kFileReadAttributes);
  p::FileHandle handle;
  Error err;
  bool failed = false;
  // This status doesn't say whether a link or a harmless placeholder was met, so the path is
  // walked again one component at a time.
  if (!h && Is(h.error(), p::ntstatus::kReparsePointEncountered)) {
    auto w = walkOpen(*root, sp.rest, p::kFileNonDirectoryFile);
    if (!w.skip.empty()) {
      o.skip = std::move(w.skip);
      return o;
    }
    failed = w.failed;
    err = std::move(w.err);
    handle = std::move(w.handle);
  } else if (!h) {
    failed = true;
    err = h.error();
  } else {
    handle = std::move(*h);
  }
  root->Close();
  if (failed) {
    if (Is(err, p::ntstatus::kInvalidParameter)) o.skip = std::string(kUnsupportedText);
    else if (Is(err, kHeldCode)) o.skip = std::string(kHeldText);
    else if (Is(err, p::ntstatus::kObjectNameNotFound) || Is(err, p::ntstatus::kObjectPathNotFound)) o.missing = true;
    else if (Is(err, p::ntstatus::kFileIsADirectory)) o.skip = std::string(kNotPlainText);
    else o.skip = std::string(kCantOpenText);
    return o;
  }
  if (p::GetFileType(handle) != p::kFileTypeDisk) {
    o.skip = std::string(kNotPlainText);
    return o;
  }
  auto info = p::GetFileInformationByHandle(handle);
  if (!info) {
    o.skip = std::string(kNotPlainText);
    return o;
  }
  std::uint32_t tag = (info->FileAttributes & p::kAttrReparsePoint) ? tagOf(handle) : 0;
  auto [skip, reparse] = contents(info->FileAttributes, tag);
  if (identityOnly) {
    // An ID or a size needs no file data, so nothing has to be recalled; links and the other
    // refusals still stand.
    if (skip == kCloudText) skip.clear();
    reparse = false;
  }
  if (!skip.empty()) {
    o.skip = std::move(skip);
    return o;
  }
  o.handle = std::move(handle);
  o.reparse = reparse;
  o.info = *info;
  return o;
}

Result<p::FileHandle> readHandle(const p::FileHandle& meta, bool reparse, const p::ByHandleFileInformation& info) {
  // An empty name relative to meta reopens the very file meta holds, with no path lookup, so a
  // rename in between changes nothing.
  if (!reparse) return ntOpen(meta, "", p::kFileReadData | p::kFileReadAttributes);
  // Without kObjDontReparse and kFileOpenReparsePoint the filter handles the open and could lead
  // elsewhere, hence the ID comparison below.
  auto h = ntCreate(meta, "", p::kFileReadData | p::kFileReadAttributes, p::kFileNonDirectoryFile,
                    p::kObjCaseInsensitive);
  if (!h) return h;
  auto ni = p::GetFileInformationByHandle(*h);
  if (!ni || idOfHandle(*h, *ni) != idOfHandle(meta, info)) return Fail(notSameError());
  return h;
}

std::string idOf(const p::ByHandleFileInformation& info) {
  return fmt::format("{:08x}{:08x}{:08x}", info.VolumeSerialNumber, info.FileIndexHigh, info.FileIndexLow);
}

// The short form is kept when the upper 8 bytes are zero or the 128-bit ID can't be had, so such
// files have the same ID as idOf gives.
std::string idOfHandle(const p::FileHandle& h, const p::ByHandleFileInformation& info) {
  std::string id = idOf(info);
  auto x = p::GetFileIdInfo(h);
  if (!x) return id;
  bool upper = false;
  for (std::size_t i = 8; i < 16; ++i) upper = upper || x->FileId[i] != 0;
  if (!upper) return id;
  id += "-";
  // Runs from byte 15 down to 8, highest first: bytes 8 to 15 holding 08 07 06 05 04 03 02 01 are
  // written as 0102030405060708.
  for (std::size_t i = 16; i-- > 8;) id += fmt::format("{:02x}", x->FileId[i]);
  return id;
}

std::int64_t changeTime(const p::FileHandle& h, const p::ByHandleFileInformation& info) {
  auto b = p::GetFileBasicInfo(h);
  if (b) return b->ChangeTime;
  return info.LastWriteTime;
}

// 0 also stands for a failed query, so it says nothing about whether the file changed.
std::int64_t usnOf(const p::FileHandle& h) {
  auto u = p::ReadFileUsn(h);
  return u ? *u : 0;
}

std::string zoneOf(const p::FileHandle& h) {
  auto z = p::ReadStream(h, "Zone.Identifier", 8192);
  return z ? *z : std::string();
}

}  // namespace detail

bool Remote(std::string_view path) {
  std::string l = str::ToLower(path);
  // These must come before the general prefixes below: "\\?\UNC\server\share" also starts with
  // "\\?\", which alone counts as not remote.
  if (l.starts_with("\\\\?\\unc\\") || l.starts_with("\\device\\mup\\") || l.starts_with("\\??\\unc\\")) return true;
  if (l.starts_with("\\\\?\\") || l.starts_with("\\\\.\\") || l.starts_with("\\??\\") || l.starts_with("\\device\\"))
    return false;
  // Device forms such as "\\?\C:\" have returned by now, so two leading backslashes mean a server
  // name.
  return l.starts_with("\\\\");
}

std::string NotLocalWord(std::string_view path) {
  return std::string(Remote(path) ? kRemoteText : kNotDriveLetter);
}

ProbeResult Probe(std::string_view path) {
  auto o = detail::open(path);
  if (o.handle.Valid()) return {true, {}};
  // These cases give a plain no without words; a missing file lands here through its empty skip.
  if (o.skip == kRemoteText || o.skip == kNotDriveLetter || o.skip == kNotPlainText || o.skip.empty()) return {false, {}};
  return {false, o.skip};
}

FileID ID(std::string_view path) {
  auto o = detail::openFor(path, true);
  if (!o.handle.Valid()) return {{}, false};
  return {detail::idOfHandle(o.handle, o.info), true};
}

Identity Identify(std::string_view path) {
  auto o = detail::openFor(path, true);
  Identity id;
  if (!o.handle.Valid()) {
    // openFor leaves skip empty for a missing file, so the text is supplied here.
    id.why = o.missing ? std::string(kMissingText) : o.skip;
    return id;
  }
  id.ID = detail::idOfHandle(o.handle, o.info);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
  // give 4294967301.
  id.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(o.info.FileSizeHigh) << 32) + o.info.FileSizeLow);
  id.Modified = FromFiletime(o.info.LastWriteTime).Local();
  id.Links = o.info.NumberOfLinks;
  return id;
}

}  // namespace veq::safefile
