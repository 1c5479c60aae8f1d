/*
 * Writes given bytes to a new executable in the temporary folder, proves that the file on disk is
 * still that file, and starts it, trying first to shed administrator rights. startTestCopy writes
 * and closes the file, reopens it and compares identities, then reads the bytes back and checks
 * the final path. The reopened handle becomes lock in the TestReader, and reading back, starting
 * and deleting go through it rather than through the name. Once the TestReader exists, each
 * failure calls Close, which ends a started process before it deletes the file.
 */
#include "cli/testcopy.h"

#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/strings.h"
#include "platform/account.h"
#include "platform/heldfile.h"
#include "platform/random.h"
#include "platform/window.h"
#include "platform/wts.h"
#include "procinfo/procinfo.h"

namespace veq::cli::detail {

namespace pf = platform;

namespace {

constexpr int kDeleteTries = 20;
constexpr std::chrono::milliseconds kDeleteGap{250};
constexpr std::chrono::milliseconds kEndWait{5000};

// The handle needs delete access. With POSIX semantics the name goes as soon as this handle
// closes, even if others are still open; where that call fails, the plain delete mark is tried.
Status deleteHeld(const pf::FileHandle& h) {
  if (auto s = pf::SetFileDispositionInfoEx(h, pf::kDispositionDelete | pf::kDispositionPosixSemantics |
                                                   pf::kDispositionIgnoreReadonly);
      s)
    return s;
  return pf::SetFileDispositionInfo(h, true);
}

bool sameFile(const pf::ByHandleFileInformation& a, const pf::ByHandleFileInformation& b) {
  return a.VolumeSerialNumber == b.VolumeSerialNumber && a.FileIndexHigh == b.FileIndexHigh &&
         a.FileIndexLow == b.FileIndexLow;
}

// Keeps the started process and what identifies it.
Status took(TestReader& r, Result<pf::ProcessInformation> pi, std::string_view as) {
  if (!pi) return Fail(pi.error());
  r.proc = std::move(pi->process);
  r.PID = pi->pid;
  // A creation time that can't be read is kept as 0 and doesn't fail the start, since the process
  // already exists.
  auto ct = pf::GetProcessCreationTime(r.proc);
  r.CreateTime = ct ? *ct : 0;
  r.As = std::string(as);
  return {};
}

Result<pf::UserToken> desktopToken() {
  if (!pf::CurrentToken().elevated) return Fail("not elevated: nothing to shed");
  auto shell = pf::GetShellWindow();
  if (shell.value == 0) return Fail("no desktop in this session");
  auto pid = pf::GetWindowThreadProcessId(shell);
  // A failed pid lookup becomes a failed level, so the check below covers both and *pid is valid
  // after it.
  auto level = pid ? procinfo::IntegrityLevel(*pid) : Result<std::uint32_t>(std::unexpected(pid.error()));
  if (!level || *level >= pf::kIntegrityHigh) return Fail("the desktop runs with admin rights itself");
  auto h = pf::OpenProcess(pf::kProcessQueryInformation, *pid);
  if (!h) return Fail(h.error());
  return pf::DuplicateProcessToken(*h);
}

}  // namespace

Status startAsDesktop(TestReader& r, const std::string& commandLine) {
  auto token = desktopToken();
  if (!token) return Fail(token.error());
  auto s = took(r, pf::CreateProcessFromFile(&*token, r.lock, commandLine), "with the desktop's token");
  if (!s) return Fail(s.error().Wrap("with the desktop's token"));
  return {};
}

Status startFiltered(TestReader& r, const std::string& commandLine) {
  auto token = pf::FilteredOwnToken();
  if (!token) return Fail(token.error().Wrap("restricted token"));
  auto s = took(r, pf::CreateProcessFromFile(&*token, r.lock, commandLine), "with admin rights filtered out");
  if (!s) return Fail(s.error().Wrap("with admin rights filtered out"));
  return {};
}

Status startAsIs(TestReader& r, const std::string& commandLine) {
  return took(r, pf::CreateProcessFromFile(nullptr, r.lock, commandLine), "as started");
}

Result<std::string> finalPath(const pf::FileHandle& h) {
  auto p = pf::GetFinalPathNameByHandle(h, pf::kVolumeNameDos);
  if (!p) return Fail(p.error());
  if (p->size() >= 32768) return Fail("path too long");
  std::string path = *p;
  // This test comes before the prefix is cut, because a UNC path starts with the same four
  // characters. \\?\C:\t\a.exe becomes C:\t\a.exe. A mapped drive has a letter like a local one,
  // so the handle is asked as well.
  if (path.starts_with("\\\\?\\UNC\\")) return Fail(fmt::format("{} is on a network share: not running it from there", path));
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  auto remote = pf::OnNetworkShare(h);
  if (!remote) return Fail(remote.error());
  if (*remote) return Fail(fmt::format("{} is on a network share: not running it from there", path));
  return path;
}

void TestReader::Close() {
  // The process goes first, as Windows won't delete the image of a running program. Clearing proc,
  // like closing lock below, leaves a second Close nothing to do.
  if (proc.native() >= 0) {
    (void)pf::TerminateProcess(proc, 0);  // one that already ended needs nothing
    (void)pf::WaitForProcess(proc, kEndWait);
    proc = pf::ProcessHandle{};
  }
  if (lock.Valid()) {
    auto del = hooks.deleteByHandle ? hooks.deleteByHandle : deleteHeld;
    auto sleep = hooks.sleep ? hooks.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // A delete that keeps failing is given up after 20 tries with 250 ms after each, 5 seconds in
    // all; the file then stays.
    for (int i = 0; i < kDeleteTries; ++i) {
      if (del(lock)) break;
      sleep(kDeleteGap);
    }
    lock.Close();
  }
}

bool TestReader::Running() const {
  if (proc.native() < 0) return false;
  // An exit code that can't be read counts as not running.
  auto code = pf::GetExitCodeProcess(proc);
  return code && *code == pf::kStillActive;
}

Result<std::unique_ptr<TestReader>> startTestCopy(std::string_view content, const std::vector<std::string>& args,
                                                  TestCopyHooks hooks) {
  std::string temp = hooks.tempDir;
  if (temp.empty()) {
    auto t = pf::GetTempPath();
    if (!t) return Fail(t.error().Wrap("find the temporary folder"));
    temp = *t;
  }
  const std::string path = temp + "\\veq-test-" + str::HexEncode(pf::RandomBytes(8)) + ".exe";

  auto created = pf::CreateFileNew(path, pf::kFileWriteData | pf::kDelete);
  if (!created) return Fail(created.error().Wrap(fmt::format("create {}", path)));
  auto written = pf::GetFileInformationByHandle(*created);
  if (!written) {
    (void)deleteHeld(*created);
    return Fail(written.error());
  }
  // A write may take fewer bytes than asked, so the rest goes round again. Zero bytes count as a
  // failure, or the loop would never end.
  for (std::string_view left = content; !left.empty();) {
    auto n = pf::WriteHandle(*created, left);
    if (!n || *n == 0) {
      (void)deleteHeld(*created);
      return Fail(n ? Error("write " + path + ": nothing written") : n.error());
    }
    left.remove_prefix(*n);
  }
  created->Close();
  if (hooks.after) hooks.after("written", path);

  // Read access and no write sharing: from here the file is held as it is.
  auto held = pf::CreateFileExisting(path, pf::kFileReadData | pf::kDelete, pf::kFileShareRead,
                                     pf::kFileFlagOpenReparsePoint);
  if (!held) return Fail(held.error().Wrap(fmt::format("reopen {}", path)));
  auto now = pf::GetFileInformationByHandle(*held);
  // What has the name now may be somebody else's file, so it is left in place. A second hard link
  // doesn't change the identity, which is why the link count is checked too.
  if (!now || !sameFile(*written, *now) || now->NumberOfLinks != 1)
    return Fail(fmt::format("{} was replaced by another program before it could be started: not running it", path));

  auto r = std::make_unique<TestReader>();
  // The parameter is moved from here; the code below must use r->hooks.
  r->hooks = std::move(hooks);
  r->Path = path;
  r->lock = std::move(*held);
  if (r->hooks.after) r->hooks.after("locked", path);

  auto changed = [&]() -> Result<std::unique_ptr<TestReader>> {
    r->Close();
    return Fail(fmt::format("{} was changed by another program before it could be started: not running it", path));
  };
  auto dup = pf::ReOpenFile(r->lock, pf::kFileReadData, pf::kFileShareRead, pf::kFileFlagOpenReparsePoint);
  if (!dup) return changed();
  // One byte of room beyond the content makes an appended byte show: with 16 bytes expected, 17
  // are read and the sizes differ.
  std::string back(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < back.size()) {
    auto n = pf::ReadHandle(*dup, std::span<char>(back.data() + got, back.size() - got));
    if (!n) return changed();
    if (*n == 0) break;
    got += *n;
  }
  dup->Close();
  if (got != content.size() || std::string_view(back.data(), got) != content) return changed();

  auto exe = finalPath(r->lock);
  if (!exe) {
    r->Close();
    return Fail(exe.error());
  }
  r->exe = *exe;

  // The path only fills the place of the program's own name; the starters take the file to run
  // from lock.
  std::string line = codec::QuoteCommandArg(path);
  for (const auto& a : args) line += " " + codec::QuoteCommandArg(a);
  using Starter = std::function<Status(TestReader&, const std::string&)>;
  const Starter starters[] = {r->hooks.asDesktop ? r->hooks.asDesktop : Starter(startAsDesktop),
                              r->hooks.filtered ? r->hooks.filtered : Starter(startFiltered),
                              r->hooks.asIs ? r->hooks.asIs : Starter(startAsIs)};
  std::vector<std::string> why;
  // The first success ends the search. Failures are gathered, so the final message gives the
  // reason of each starter in order.
  for (const auto& start : starters) {
    auto s = start(*r, line);
    if (s) return r;
    why.push_back(s.error().message());
  }
  r->Close();
  return Fail("start the fake stealer: " + str::Join(why, "; "));
}

}  // namespace veq::cli::detail
