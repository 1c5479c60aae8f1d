/*
 * Decides whether a restore may write to a folder and gives out the handle it then works through.
 * checkRoot opens the folder without following a link and turns it into an identity string;
 * openRoot repeats that check, compares the result with the identity the caller kept, opens a
 * confined handle and compares once more through that handle. Other functions work on objects
 * already open: renaming, attributes, ownership and security. Failures come back as a Result or
 * Status, except that sameAs and enablePrivilege do what they can and report nothing.
 */
#include "undo/root.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/privilege.h"
#include "platform/rooted.h"
#include "platform/secinfo.h"
#include "platform/sid.h"
#include "platform/volume.h"

namespace veq::undo {

using platform::FileHandle;

namespace {
constexpr std::string_view kReplaced =
    "isn't the folder the preview looked at (it was replaced, or is a junction or link now): nothing was restored "
    "there";
// Windows sets this bit in the tags of symbolic links (0xA000000C) and junctions (0xA0000003),
// which stand for another path. Tags without it mark objects that are still themselves.
constexpr std::uint32_t kNameSurrogate = 0x20000000;
}  // namespace

Result<std::string> handleID(const FileHandle& h) {
  auto info = platform::GetFileInformationByHandle(h);
  if (!info) return Fail(info.error());
  // Each part is padded to eight digits, so different triples can't run together into the same
  // text: serial 0x1a2b, high 0, low 5 gives 00001a2b0000000000000005.
  return fmt::format("{:08x}{:08x}{:08x}", info->VolumeSerialNumber, info->FileIndexHigh, info->FileIndexLow);
}

bool ownedBy(const FileHandle& h, std::string_view sid) {
  auto want = platform::Sid::Parse(sid);
  if (!want) return false;
  auto sd = platform::GetSecurityInfo(h, platform::kOwnerSecurityInformation);
  if (!sd || sd->owner.empty()) return false;
  return sd->owner == *want;
}

Result<std::string> checkRoot(std::string_view folder, std::string_view sid, bool moved) {
  // Opening the reparse point itself makes the tag read below describe the link and not its
  // target. Backup semantics are needed to open a folder at all. Full sharing lets others rename
  // the folder meanwhile, which is why openRoot looks again.
  auto h = platform::CreateFileExisting(folder, platform::kReadControl | platform::kFileReadAttributes,
                                        platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                                        platform::kFileFlagBackupSemantics | platform::kFileFlagOpenReparsePoint);
  if (!h) return Fail(h.error().Wrap(std::string(folder)));
  auto tag = platform::GetFolderAttributeTagInfo(*h);
  if (!tag) return Fail(tag.error().Wrap(std::string(folder)));
  // Both bits must be set, so a folder whose reparse tag isn't a surrogate passes. This comes
  // before the folder test because a junction carries the directory attribute too.
  if ((tag->FileAttributes & platform::kAttrReparsePoint) && (tag->ReparseTag & kNameSurrogate))
    return Fail(fmt::format("{} is a junction or link: VEQ doesn't restore through it", folder));
  if (!(tag->FileAttributes & platform::kAttrDirectory)) return Fail(fmt::format("{} isn't a folder", folder));
  if (moved && !ownedBy(*h, sid)) return Fail(fmt::format("{} doesn't belong to you, so VEQ restores nothing there", folder));
  return handleID(*h);
}

Result<FileHandle> openRoot(std::string_view folder, std::string_view id, bool moved, std::string_view sid) {
  auto checked = checkRoot(folder, sid, moved);
  if (!checked) return Fail(checked.error());
  auto replaced = [&] { return Fail(fmt::format("{} {}", folder, kReplaced)); };
  if (*checked != id) return replaced();
  auto root = platform::OpenRootedFolder(folder);
  if (!root) return Fail(root.error());
  // A second look through the handle itself: a folder swapped in since the check is caught here.
  auto self = platform::RootedOpenFolder(*root, ".");
  if (!self) return replaced();
  auto now = handleID(*self);
  // An identity that can't be read counts as a different folder.
  if (!now || *now != id) return replaced();
  return root;
}

Status renameExcl(const FileHandle& folder, const FileHandle& file, std::string_view from, std::string_view to) {
  if (to.find('\0') != std::string_view::npos) return Fail("the new name holds a zero character", codes::kInvalidParameter);
  return platform::RenameNoReplace(folder, file, from, to);
}

Status setAttrs(const FileHandle& file, std::uint32_t attrs) {
  // Bits outside the mask are dropped: 0x2027 becomes 0x2023. When nothing is left the call
  // succeeds without touching the file, so attributes it already has aren't cleared.
  attrs &= kRestoredAttrs;
  if (attrs == 0) return {};
  // The new handle asks for the right to write attributes, so the caller's handle needn't have it.
  auto h = platform::ReOpenFile(file, platform::kFileWriteAttributes | platform::kSynchronize,
                                platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                                platform::kFileFlagBackupSemantics);
  if (!h) return Fail(h.error());
  platform::FileBasicInfo info;
  info.FileAttributes = attrs;
  return platform::SetFileBasicInfo(*h, info);
}

Result<DiskFree> diskFree(std::string_view path) {
  auto d = platform::GetDiskFreeSpaceEx(path);
  if (!d) return Fail(d.error());
  return DiskFree{d->FreeToCaller, d->Total};
}

void enablePrivilege(std::string_view name) {
  auto luid = platform::LookupPrivilegeValue(name);
  if (luid) (void)platform::AdjustTokenPrivilege(*luid);  // without it the owner stays the creator
}

void sameAs(const FileHandle& made, const FileHandle& inCopy, std::string_view sid) {
  // The privilege belongs to the process token, so it is asked for once; it lets an owner other
  // than the caller be set.
  static std::once_flag once;
  std::call_once(once, [] { enablePrivilege("SeRestorePrivilege"); });
  if (platform::CopySecurity(inCopy, made)) return;
  platform::SecurityDescriptor sd;
  // Reached only when the full copy failed. The person's SID is preferred; the copy's owner serves
  // only when that SID doesn't parse.
  if (auto person = platform::Sid::Parse(sid)) {
    sd.owner = *person;
  } else {
    auto theirs = platform::GetSecurityInfo(inCopy, platform::kOwnerSecurityInformation);
    if (!theirs || theirs->owner.empty()) return;
    sd.owner = theirs->owner;
  }
  auto h = platform::ReOpenFile(made, platform::kWriteOwner | platform::kReadControl,
                                platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
                                platform::kFileFlagBackupSemantics);
  if (!h) return;
  (void)platform::SetSecurityInfo(*h, platform::kOwnerSecurityInformation, sd);  // the creator stays owner
}

bool inUse(const Error& err) {
  return Is(err, codes::kSharingViolation) || Is(err, ErrorCode{33}) || Is(err, codes::kAccessDenied);
}

}  // namespace veq::undo
