/*
 * Replaces program files that may be running, edits the machine's Path and clears away an earlier
 * version. A copy streams from a Reader into a file beside the destination, and two renames then
 * swap it in, so the old program stays whole until the new bytes are on the disk. What can't be
 * deleted at once is queued for the next restart, and a later copy tries it again. The Path edit
 * reads the stored value, rebuilds it entry by entry and writes it back only when the folder's
 * presence has to change.
 */
#include "install/programfiles.h"

#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "install/internal.h"
#include "paths/paths.h"
#include "people/people.h"
#include "platform/broadcast.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/movefile.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "platform/tasks.h"
#include "sysenv/sysenv.h"

namespace veq::install {
namespace {

namespace p = veq::platform;

constexpr std::string_view kEnvironmentKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr std::size_t kCopyBuffer = 1 << 16;

std::string folderOf(std::string_view path) {
  auto cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string nameOf(std::string_view path) {
  auto cut = path.find_last_of('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Deletes the moved-aside copies of earlier copies to dest (dest + ".old" and anything).
void clearAside(std::string_view dest) {
  // For "C:\\X\\veq.exe" this looks in "C:\\X" for names that begin with "veq.exe.old" in any
  // case, which takes in "veq.exe.OLD" and "veq.exe.old-12" but not "veq.exe.new".
  const std::string folder = folderOf(dest);
  const std::string prefix = nameOf(dest) + ".old";
  auto entries = p::ReadDir(folder);
  if (!entries) return;  // nothing to clear that could be seen
  for (const auto& e : *entries)
    if (!e.isDir && str::HasPrefixFold(e.name, prefix))
      (void)p::RemoveFile(folder + "\\" + e.name);  // one still in use waits for its restart
  (void)p::ForgetDoneDeletes(folder);  // an entry left is a no-op at the next start
}

// Path entries name the same folder with or without trailing backslashes, so both sides are
// trimmed before they are compared.
std::string trimSlashes(std::string_view s) {
  while (s.ends_with('\\')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The reader keeps a view, not a copy, so the bytes must outlive it. Each call shortens the view
// by what it handed out; once it is empty the calls return 0, which ends a copy.
Reader bytesReader(std::string_view bytes) {
  return [bytes](std::span<char> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), bytes.size());
    std::copy_n(bytes.data(), n, buf.data());
    bytes.remove_prefix(n);
    return n;
  };
}

// The order matters: write, flush and close the new file, clear older aside copies, move the
// current program aside, move the new one in. A failure before the renames leaves dest untouched.
Status copyInto(const Reader& read, std::string_view dest, const CopyOps& ops) {
  const auto rename = ops.rename ? ops.rename : [](std::string_view from, std::string_view to) { return p::Rename(from, to); };
  const std::string fresh = std::string(dest) + ".new";
  (void)p::RemoveFile(fresh);  // a copy that died half way; the create below says if it is in the way
  auto w = p::FileWriter::Create(fresh, p::FileKind::Program, false);
  if (!w) return Fail(w.error());
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = read(buf);
    if (!n) return Fail(n.error());  // the writer closes; the partial copy stays beside dest
    if (*n == 0) break;
    if (auto s = w->Write(std::string_view(buf.data(), *n)); !s) return s;
  }
  // On the disk before anything is renamed: a crash now must not leave an empty program.
  if (auto s = w->Flush(); !s) return s;
  if (auto s = w->Close(); !s) return s;
  // Done before this copy's own aside file exists, which the prefix would match too.
  clearAside(dest);
  std::string aside;
  if (p::Exists(dest)) {
    // The time in the name keeps it apart from an older aside copy that is still in use and could
    // not be cleared.
    aside = fmt::format("{}.old-{}", dest, Now().UnixNano());
    if (auto s = rename(dest, aside); !s) return s;
  }
  if (auto s = rename(fresh, dest); !s) {
    if (!aside.empty()) {
      // Both errors are reported when the way back fails as well, since dest is then missing and
      // the old program lies under the aside name.
      if (auto back = rename(aside, dest); !back)
        return joinErrors({s.error(), back.error().Wrap("putting the old copy back")});
    }
    return s;
  }
  if (!aside.empty()) ScheduleDelete(aside);
  return {};
}

Status CopyFile(std::string_view source, std::string_view dest) {
  auto in = p::OpenForRead(source);
  if (!in) return Fail(in.error());
  // The lambda borrows the handle, which is fine because copyInto has finished reading when it
  // returns.
  return copyInto([&](std::span<char> buf) { return p::ReadHandle(*in, buf); }, dest);
}

void ScheduleDelete(std::string_view path) {
  auto s = p::RemoveFile(path);
  // A file that is already gone counts as deleted, so no restart entry is made for it.
  if (s || Is(s.error(), codes::kFileNotFound) || Is(s.error(), codes::kPathNotFound)) return;
  (void)p::MoveFileEx(path, std::nullopt, p::kMoveFileDelayUntilReboot);  // nothing more can be done about it
}

Status AddToPath(std::string_view folder) { return editPath(folder, true); }
Status RemoveFromPath(std::string_view folder) { return editPath(folder, false); }

// Serves both directions in one pass: matching entries are kept when adding and dropped when
// removing. Empty entries fall out of a rewritten value, so adding C:\\X to "C:\\A;;C:\\B;" gives
// "C:\\A;C:\\B;C:\\X".
Status editPath(std::string_view folder, bool add) {
  auto value = p::RegGetValue(kEnvironmentKey, "Path");
  if (!value) return Fail(value.error().Wrap("read the Path variable"));
  if (value->type != p::RegType::Sz && value->type != p::RegType::ExpandSz)
    return Fail(Error("the machine's Path isn't text", codes::kInvalidData));
  const std::string want = trimSlashes(folder);
  bool found = false;
  std::vector<std::string> kept;
  for (const auto& entry : str::Split(value->str, ";")) {
    if (entry.empty()) continue;
    if (paths::Same(trimSlashes(entry), want)) {
      found = true;
      if (!add) continue;
    }
    kept.push_back(entry);
  }
  if (add == found) return {};  // already there, or nothing to take out
  if (add) kept.emplace_back(folder);
  // The value keeps its type: an expandable Path written back as plain text would no longer have
  // its %SystemRoot% entries expanded.
  auto written = p::RegValue::String("Path", str::Join(kept, ";"), value->type == p::RegType::ExpandSz);
  if (auto s = p::RegSetValue(kEnvironmentKey, written); !s) return Fail(s.error().Wrap("write the Path variable"));
  broadcastEnvChange();
  return {};
}

void broadcastEnvChange() {
  p::BroadcastSettingChange("Environment", p::kSmtoAbortIfHung, std::chrono::milliseconds(3000));
}

std::string migrateLegacy() {
  const auto machine = sysenv::Defaults(sysenv::Machine());
  const std::string schtasks = machine.SystemRoot + "\\System32\\schtasks.exe";
  std::vector<std::string> removed;
  for (std::string_view task : {"\\Lurewell\\Responder", "\\Lurewell\\Notify"}) {
    auto run = p::RunTaskTool(schtasks, {"/Delete", "/TN", std::string(task), "/F"});
    // Only a deletion that the tool confirms with exit code 0 is listed; a task that isn't there
    // is passed over.
    if (run && run->exitCode == 0) removed.push_back("task " + std::string(task));
  }
  (void)p::RunTaskTool(schtasks, {"/Delete", "/TN", "\\Lurewell", "/F"});  // the folder, when empty
  const std::string folder = machine.ProgramFiles + "\\Lurewell";
  if (p::Exists(folder) && p::RemoveAll(folder)) removed.push_back(folder);
  if (removed.empty()) return "nothing to clean up";
  return "removed " + str::Join(removed, ", ") + " (its baits are adopted)";
}

Result<config::UserInfo> CurrentUser() { return people::Current(); }

Result<std::string> LabelProgramFiles() { return std::string(); }

Status joinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  std::vector<std::string> lines;
  for (const auto& e : errs) lines.push_back(e.message());
  // An empty list returned above, so there is a first error to lend its code.
  return Fail(errs.front().WithMessage(str::Join(lines, "\n")));
}

}  // namespace veq::install
