#include "platform/linux/audited_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/jsonx.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {

template <class V>
void VisitFields(V& v, AuditedFile& f) {
  v("path", f.Path);
  v("dev", f.Dev);
  v("ino", f.Ino);
  v("mask", f.Mask);
}

template <class V>
void VisitFields(V& v, AuditedFolder& f) {
  v("path", f.Path);
  v("dev", f.Dev);
  v("ino", f.Ino);
  v("children", f.Children);
  v("below", f.Below);
}

namespace {

struct AuditedList {
  std::vector<AuditedFile> Files;
  std::vector<AuditedFolder> Folders;
};
template <class V>
void VisitFields(V& v, AuditedList& l) {
  v("files", l.Files);
  v("folders", l.Folders, jsonx::kOmitEmpty);
}

std::uint32_t mapGeneric(std::uint32_t m) {
  std::uint32_t out = m & 0x0FFFFFFF;
  if (m & rights::kGenericAll) out |= 0x1F01FF;
  if (m & rights::kGenericRead) out |= 0x120089;
  if (m & 0x40000000) out |= 0x120116;  // GENERIC_WRITE
  if (m & 0x20000000) out |= 0x1200A0;  // GENERIC_EXECUTE
  return out;
}

// The list names every audited file, so it is the system's alone, as the audit lists it mirrors
// are: written readable by its owner only.
Status writeList(const AuditedList& l) {
  return WriteFileAtomic(WinPathOf(AuditedListFile()), jsonx::Marshal(l), AtomicOptions{.ownerOnly = true});
}

// Whether a list file others may read is there (written so before the list was kept private).
bool openToOthers(const std::string& host) {
  struct stat st;
  return ::lstat(host.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

Result<AuditedList> readList() {
  AuditedList l;
  auto text = ReadFile(WinPathOf(AuditedListFile()));
  if (!text) {
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return l;
    return Fail(text.error());
  }
  // A damaged list is rebuilt from what is written next; the old text is kept beside it, as
  // private as the list.
  if (!jsonx::Unmarshal(*text, l)) {
    const std::string aside = AuditedListFile() + ".damaged";
    if (Rename(WinPathOf(AuditedListFile()), WinPathOf(aside))) ::chmod(aside.c_str(), 0600);  // best effort
    return AuditedList{};
  }
  return l;
}

// Whether the list was written anew.
template <class F>
bool change(F&& f) {
  if (!MkdirAll(WinPathOf(MachineRoot() + "/eventlog"))) return false;
  FileLock lock(AuditedListFile() + ".lock");
  if (!lock.ok()) return false;
  auto l = readList();
  if (!l) return false;
  if (!f(*l)) return false;
  return writeList(*l).has_value();  // the SACL itself is written already
}

// What an older version left open to the person: the list itself, which is written again as a new
// private file (a reader that opened the old one keeps only what it said then), and the audit
// lists of the entries, which are moved apart. Tried again at the next read when it fails.
void closeOldList() {
  if (::geteuid() != 0) return;  // only the system may keep them apart
  if (openToOthers(AuditedListFile())) change([](AuditedList&) { return true; });
  auto l = readList();
  if (!l) return;
  for (const auto& f : l->Files) KeepAuditListApart(f.Path, f.Dev, f.Ino);
  for (const auto& f : l->Folders) KeepAuditListApart(f.Path, f.Dev, f.Ino);
}

}  // namespace

std::string AuditedListFile() { return MachineRoot() + "/eventlog/audited.json"; }

std::uint32_t EveryoneSuccessMask(const std::optional<Acl>& sacl) {
  if (!sacl) return 0;
  std::uint32_t mask = 0;
  for (const auto& a : sacl->aces) {
    if (a.type != kSystemAuditAceType || !(a.flags & kSuccessfulAccessAceFlag) || (a.flags & kInheritOnlyAce)) continue;
    if (a.sid != kEveryoneSid) continue;
    mask |= mapGeneric(a.mask);
  }
  return mask;
}

bool NoteAuditEntries(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino, bool regular,
                      const std::optional<Acl>& sacl) {
  std::uint32_t mask = regular ? EveryoneSuccessMask(sacl) : 0;
  return change([&](AuditedList& l) {
    auto it = std::find_if(l.Files.begin(), l.Files.end(),
                           [&](const AuditedFile& f) { return f.Dev == dev && f.Ino == ino; });
    if (mask == 0) {
      if (it == l.Files.end()) return false;
      l.Files.erase(it);
      return true;
    }
    if (it != l.Files.end()) {
      if (it->Path == hostPath && it->Mask == mask) return false;
      it->Path = hostPath;
      it->Mask = mask;
      return true;
    }
    l.Files.push_back({hostPath, dev, ino, mask});
    return true;
  });
}

Result<std::vector<AuditedFile>> ReadAuditedFiles() {
  closeOldList();
  auto l = readList();
  if (!l) return Fail(l.error());
  return std::move(l->Files);
}

void MoveAuditedFile(std::uint64_t dev, std::uint64_t ino, const std::string& newPath) {
  change([&](AuditedList& l) {
    auto it = std::find_if(l.Files.begin(), l.Files.end(),
                           [&](const AuditedFile& f) { return f.Dev == dev && f.Ino == ino; });
    if (it == l.Files.end()) return false;
    if (newPath.empty()) l.Files.erase(it);
    else it->Path = newPath;
    return true;
  });
}

ChildAuditMasks EveryoneChildMasks(const std::optional<Acl>& sacl) {
  std::uint32_t children = 0, below = 0;
  if (!sacl) return {0, 0};
  for (const auto& a : sacl->aces) {
    if (a.type != kSystemAuditAceType || !(a.flags & kSuccessfulAccessAceFlag) || !(a.flags & kObjectInheritAce)) continue;
    if (a.sid != kEveryoneSid) continue;
    children |= mapGeneric(a.mask);
    if (!(a.flags & kNoPropagateInheritAce)) below |= mapGeneric(a.mask);
  }
  return {children, below};
}

bool NoteFolderAuditEntries(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino,
                            const std::optional<Acl>& sacl) {
  auto [children, below] = EveryoneChildMasks(sacl);
  return change([&](AuditedList& l) {
    auto it = std::find_if(l.Folders.begin(), l.Folders.end(),
                           [&](const AuditedFolder& f) { return f.Dev == dev && f.Ino == ino; });
    if (children == 0) {
      if (it == l.Folders.end()) return false;
      l.Folders.erase(it);
      return true;
    }
    AuditedFolder now{hostPath, dev, ino, children, below};
    if (it == l.Folders.end()) {
      l.Folders.push_back(std::move(now));
      return true;
    }
    if (it->Path == now.Path && it->Children == children && it->Below == below) return false;
    *it = std::move(now);
    return true;
  });
}

Result<std::vector<AuditedFolder>> ReadAuditedFolders() {
  closeOldList();
  auto l = readList();
  if (!l) return Fail(l.error());
  return std::move(l->Folders);
}

}  // namespace veq::platform::linux_impl
