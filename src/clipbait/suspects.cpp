// Finding the clipper when the clipboard doesn't name it: the session's candidate programs, a
// look through their private memory for the addresses, the person's idle time, and taking the
// clipboard back from programs the service froze.
#include <algorithm>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "classify/classify.h"
#include "clipbait/clipbait.h"
#include "clipbait/internal.h"
#include "paths/paths.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "safefile/safefile.h"

namespace veq::clipbait {

namespace p = platform;

namespace {

// How far the search moves on between reads. The buffer is longer than this by the longest
// pattern.
constexpr std::size_t kStep = 1024 * 1024;
// The most that is read from one process before the search gives up, so that a huge program can't
// hold it up without end.
constexpr std::uint64_t kMaxRead = 1024ull * 1024 * 1024;
constexpr std::uint32_t kQueryAndRead = 0x410;
// Names are lowered before they are compared with this list, so entries must be in lower case. The
// list is asked only about programs with a valid signature.
constexpr std::array<std::string_view, 7> kUiCritical = {"dwm.exe",      "ctfmon.exe",      "consent.exe",
                                                         "logonui.exe",  "winlogon.exe",    "fontdrvhost.exe",
                                                         "textinputhost.exe"};

}  // namespace

namespace detail {

// Compares without regard to case. With "C:\Windows", the path "C:\Windows\System32\notepad.exe"
// leaves "\System32\notepad.exe" and is inside, while "C:\WindowsApps\x.exe" leaves "Apps\x.exe"
// and is not.
bool within(std::string_view folder, std::string_view path) {
  if (folder.empty()) return false;
  const std::string f = str::ToLower(folder), p = str::ToLower(path);
  // ".." stands for a path that doesn't start with the folder, and the last check turns it down
  // even when the folder ends in a backslash.
  std::string rel = p.starts_with(f) ? p.substr(f.size()) : std::string("..");
  if (!rel.empty() && rel[0] != '\\' && !f.ends_with('\\')) return false;  // "C:\WindowsX"
  while (!rel.empty() && rel[0] == '\\') rel.erase(0, 1);
  // An empty rest means the path is the folder itself, which doesn't count as inside.
  return !rel.empty() && !rel.starts_with("..");
}

// Sorts the running programs into two groups: those without a valid signature, then Microsoft's
// own inside the Windows folder. Validly signed programs of other makers are left out. All system
// access goes through ops, so tests can supply made-up processes.
std::vector<std::uint32_t> suspects(const SuspectOps& ops) {
  std::vector<std::uint32_t> first, second;
  for (std::uint32_t pid : ops.pids) {
    // On Windows, 0 is the idle process and 4 the System process; neither is an ordinary program.
    if (pid == 0 || pid == 4 || pid == ops.self) continue;
    // Each session has its own clipboard, so programs of other sessions don't matter here. A
    // process that ended since the list was made fails this call and is passed over.
    auto session = ops.session(pid);
    if (!session || *session != ops.selfSession) continue;
    auto image = ops.image(pid);
    if (!image || image->empty() || paths::Same(*image, ops.selfExe) || ops.protectedName(procinfo::BaseName(*image)))
      continue;
    // Comes after the other tests, so that files are checked only for programs still in question.
    const auto sig = ops.signature(*image);
    if (!sig.Valid) {
      first.push_back(pid);
      continue;
    }
    const std::string base = str::ToLower(procinfo::BaseName(*image));
    if (sig.Signer.find("Microsoft") != std::string::npos && within(ops.winDir, *image) &&
        std::find(kUiCritical.begin(), kUiCritical.end(), base) == kUiCritical.end())
      second.push_back(pid);
  }
  // Within each group the order of ops.pids is kept.
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Looks for each text both as its own bytes and as UTF-16LE, since Windows programs hold text in
// either form. False means not found in what could be read, not that the text is absent.
bool holdsIn(p::AddressSpace& space, const std::vector<std::string>& texts) {
  std::vector<std::string> patterns;
  std::size_t longest = 0;
  for (const auto& t : texts) {
    // An empty pattern would be found in any buffer and make every process a match.
    if (t.empty()) continue;
    patterns.push_back(t);
    patterns.push_back(utf::ToUtf16LE(t));
    // The UTF-16 form was added last and is the longer one for an address: 34 characters take 68
    // bytes.
    longest = std::max(longest, patterns.back().size());
  }
  if (patterns.empty()) return false;
  // Windows overlap by the longest pattern, so one that crosses a step boundary is still seen.
  std::vector<std::uint8_t> buf(kStep + longest);
  std::uint64_t total = 0;
  for (std::uint64_t at = 0;;) {
    // No region at or above this address: the walk has reached the end.
    auto r = space.Query(at);
    if (!r) return false;
    const std::uint64_t end = r->BaseAddress + r->RegionSize;
    // Private committed memory is where heaps and stacks lie. Mapped files and images are passed
    // over, as are pages that can't simply be read.
    if (r->State == p::kMemCommit && r->Type == p::kMemPrivate && r->Protect != 0 &&
        (r->Protect & (p::kPageNoAccess | p::kPageGuard)) == 0) {
      for (std::uint64_t w = r->BaseAddress; w < end; w += kStep) {
        // A read stops at the region's end, so the last window is usually shorter than the buffer.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - w));
        const std::size_t got = space.Read(w, std::span(buf.data(), want));
        // Only the bytes just read are searched; after a short read the rest of the buffer still
        // holds the window before.
        const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), got);
        for (const auto& pat : patterns)
          if (bytes.find(pat) != std::string_view::npos) return true;
        // Overlaps count twice, and the limit is tested after the search, so reading can pass it
        // by at most one window.
        total += got;
        if (total > kMaxRead) return false;
      }
    }
    // Without progress, as when the sum wraps round at the top of the address space, the loop
    // would never end.
    if (end <= at) return false;
    at = end;
  }
}

// A process that can't be opened gives the same false as one that doesn't hold the texts.
bool holds(std::uint32_t pid, const std::vector<std::string>& texts) {
  auto h = p::OpenProcess(kQueryAndRead, pid);
  if (!h) return false;
  auto space = p::OpenAddressSpace(*h);
  if (!space) return false;
  return holdsIn(**space, texts);
}

}  // namespace detail

// Fills the operations with the real system's calls and leaves the choice to detail::suspects.
// Without a process snapshot the list is empty.
std::vector<std::uint32_t> Suspects() {
  auto snap = procinfo::Snapshot();
  if (!snap) return {};
  detail::SuspectOps ops;
  for (const auto& [pid, _] : *snap) ops.pids.push_back(pid);
  ops.self = p::CurrentProcessId();
  auto own = p::ProcessIdToSessionId(ops.self);
  ops.selfSession = own ? *own : 0;
  if (auto exe = procinfo::ImagePath(ops.self)) ops.selfExe = *exe;
  const classify::Env env = classify::DefaultEnv();
  ops.winDir = env.WinDir;
  classify::Classifier c;
  c.Env = env;
  ops.session = [](std::uint32_t pid) { return p::ProcessIdToSessionId(pid); };
  ops.image = [](std::uint32_t pid) { return procinfo::ImagePath(pid); };
  // The classifier is captured by copy, so the function carries its own.
  ops.protectedName = [c](std::string_view name) { return c.ProtectedProcess(name); };
  ops.signature = [](const std::string& path) { return safefile::Signature(path, std::chrono::seconds(2)); };
  return detail::suspects(ops);
}

// The tick count wraps after about 49.7 days. Subtracting in 32 bits stays right across that: from
// 0xFFFFFF00 to 0x100 gives 0x200, or 512 ms. If the last input can't be read, the person counts
// as active just now.
std::chrono::milliseconds IdleTime() {
  auto last = p::GetLastInputInfo();
  if (!last) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::uint32_t>(p::GetTickCount() - *last));
}

namespace {

// An empty string means there was nothing to do: nobody owns the clipboard, or the owner isn't
// among the pids. Otherwise the line returned tells what was done.
Result<std::string> freeOnThisThread(const std::vector<std::uint32_t>& pids) {
  const std::uint32_t owner = detail::pidOf(p::GetClipboardOwner());
  if (!owner || std::find(pids.begin(), pids.end(), owner) == pids.end()) return std::string();
  // Emptying hands ownership to the window that opened the clipboard, and data can't be set
  // without one.
  const p::Hwnd w = detail::makeWindow();
  if (!w.value) return Fail("clipbait: could not create a window");
  struct Gone {
    p::Hwnd w;
    ~Gone() { (void)p::DestroyWindow(w); }
  } gone{w};
  // Tries without waiting, since a frozen program that has the clipboard open can't close it.
  if (!detail::openClipFor(w, std::chrono::milliseconds(0)))
    return Fail(fmt::format("pid {} owns the clipboard, and it couldn't be opened (frozen while it had it open?)", owner));
  // The text has to be read before the clipboard is emptied, which discards it.
  const std::string text = p::IsClipboardFormatAvailable(p::kCfUnicodeText) ? detail::readText() : std::string();
  (void)p::EmptyClipboard();
  std::string line;
  if (text.empty()) {
    line = fmt::format("took the clipboard from frozen pid {} (it held no text)", owner);
  } else if (Looks(text)) {
    line = fmt::format("took the clipboard from frozen pid {} and wiped the wallet address it held ({})", owner, text);
  } else {
    (void)detail::setFormat(p::kCfUnicodeText, detail::utf16z(text));
    // Only the text goes back; other formats, such as HTML, went with the emptying.
    line = fmt::format("took the clipboard from frozen pid {}, keeping its text", owner);
  }
  // Closed before the return, where gone destroys the window it was opened for.
  detail::closeClip();
  return line;
}

}  // namespace

// Runs the work on a thread of its own and waits for it, so out is written before it is read.
// Prepare runs first on that same thread, and its error is returned with the clipboard untouched.
Result<std::string> freeFromFrozen(const std::vector<std::uint32_t>& pids, const std::function<Status()>& prepare) {
  // The window, the open clipboard and its ownership belong to the thread that made them.
  Result<std::string> out = std::string();
  std::jthread([&] {
    if (prepare) {
      if (auto s = prepare(); !s) {
        out = Fail(s.error());
        return;
      }
    }
    out = freeOnThisThread(pids);
  }).join();
  return out;
}

Result<std::string> FreeFromFrozen(const std::vector<std::uint32_t>& pids) { return freeFromFrozen(pids, nullptr); }

}  // namespace veq::clipbait
