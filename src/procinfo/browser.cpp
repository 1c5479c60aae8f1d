// Browser instances: the main process a browser child belongs to, who started it, and whether it
// was started out of the person's sight.
#include <algorithm>
#include <charconv>

#include "base/codec.h"
#include "base/strings.h"
#include "base/utf.h"
#include "procinfo/internal.h"
#include "procinfo/procinfo.h"

namespace veq::procinfo {

using namespace platform;
using namespace detail;

namespace {

// Bounds each of browserIn's two walks separately. Parent links with equal or unknown creation
// times can form a ring that parentOf lets through, and this count ends it.
constexpr int kMaxSteps = 8;

std::string trimQuotes(std::string_view s) { return std::string(str::Trim(s, "\"")); }

// The parent step with its checks: present, not pid 0 or 4, not the process itself, not newer.
const Entry* parentOf(const Snap& snap, const Entry& cur) {
  auto it = snap.find(cur.PPID);
  if (it == snap.end() || systemPID(cur.PPID) || cur.PPID == cur.PID) return nullptr;
  const Entry& p = it->second;
  // A parent created after its child means the pid was reused. A time of 0 is unknown and lets the
  // link stand, as do equal times.
  if (p.CreateTime != 0 && cur.CreateTime != 0 && cur.CreateTime < p.CreateTime) return nullptr;
  return &p;
}

// A startup record that can't be read gives the same empty list as a window started in plain
// sight.
std::vector<std::string> startedHidden(std::uint32_t pid) {
  auto w = StartupWindowOf(pid);
  if (!w) return {};
  return HiddenStart(w->ShowFlag, w->Show, w->Desktop);
}

std::optional<long long> wholeNumber(std::string_view s) {
  s = str::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  if (s.starts_with('+')) s.remove_prefix(1);
  return codec::ParseNumber<long long>(s);
}

}  // namespace

namespace detail {

// One far coordinate is enough: "-32000,0" is true, "100,200" is false. A part that isn't a number
// is skipped, and a value without a comma is never off screen.
bool offScreen(std::string_view value) {
  auto comma = value.find(',');
  if (comma == std::string_view::npos) return false;
  for (auto part : {value.substr(0, comma), value.substr(comma + 1)}) {
    auto v = wholeNumber(part);
    if (v && (*v <= -10000 || *v >= 10000)) return true;
  }
  return false;
}

Result<BrowserInstance> browserIn(const Snap& snap, std::uint32_t pid, std::string_view image,
                                  const BrowserLookups& look) {
  auto me = snap.find(pid);
  if (me == snap.end()) return Fail(ErrExited());
  std::string img(image);
  // This path stays the yardstick for both walks below, even after cur has moved up to a parent.
  if (img.empty()) {
    auto p = look.image(pid);
    if (!p) return Fail(ErrExited());
    img = *p;
  }
  const Entry* cur = &me->second;
  std::string cmd = look.commandLine(pid);
  // Climbs from a child process towards the main one. cur and cmd move together, so the command
  // line reported belongs to Main. When the parent is missing or runs another image, the last
  // process reached stands as Main, even if its own command line marks it as a child.
  for (int step = 0; step < kMaxSteps && BrowserChild(cmd); ++step) {
    const Entry* p = parentOf(snap, *cur);
    if (!p) break;
    auto pimg = look.image(p->PID);
    if (!pimg || !samePath(*pimg, img)) break;
    cur = p;
    cmd = look.commandLine(p->PID);
  }
  BrowserInstance b;
  b.Main = cur->PID;
  b.MainCreate = cur->CreateTime;
  b.Image = img;
  b.CommandLine = cmd;
  b.PIDs = Tree(snap, cur->PID);
  b.Flags = BrowserFlags(cmd);
  // Holds until the walk below finds a starter, so it also stays true when the steps run out among
  // processes of the same image.
  b.StarterGone = true;
  const Entry* up = cur;
  for (int step = 0; step < kMaxSteps; ++step) {
    const Entry* p = parentOf(snap, *up);
    if (!p) break;
    auto pimg = look.image(p->PID);
    // Parents with the browser's own image are passed over without changing Main. Unlike in the
    // first walk, an unreadable image counts as a different program, which is then named from the
    // snapshot's Exe.
    if (!pimg || !samePath(*pimg, img)) {
      b.Starter = p->PID;
      b.StarterImage = pimg && !pimg->empty() ? *pimg : p->Exe;
      b.StarterCreate = p->CreateTime;
      b.StarterGone = false;
      break;
    }
    up = p;
  }
  b.CreatedSuspended = look.createdSuspended(cur->PID);
  b.Hidden = look.hidden(cur->PID);
  return b;
}

}  // namespace detail

bool BrowserInstance::Has(std::uint32_t pid) const {
  return std::find(PIDs.begin(), PIDs.end(), pid) != PIDs.end();
}

bool Has(const BrowserInstance* b, std::uint32_t pid) { return b && b->Has(pid); }

Result<BrowserInstance> Browser(std::uint32_t pid, std::string_view image) {
  auto snap = Snapshot();
  if (!snap) return Fail(snap.error());
  BrowserLookups look;
  look.image = [](std::uint32_t p) { return ImagePath(p); };
  look.commandLine = [](std::uint32_t p) {
    auto c = CommandLine(p);
    // An empty command line is no browser child to BrowserChild, so the climb in browserIn stops
    // at a process whose command line can't be read.
    return c ? *c : std::string();
  };
  look.createdSuspended = [](std::uint32_t p) {
    auto c = CreatedSuspended(p);
    return c && *c;
  };
  look.hidden = startedHidden;
  return browserIn(*snap, pid, image, look);
}

bool BrowserChild(std::string_view commandLine) {
  for (const auto& f : str::Fields(commandLine)) {
    std::string t = str::ToLower(trimQuotes(f));
    if (t.starts_with("--type=") || t == "-contentproc" || t == "--contentproc") return true;
  }
  return false;
}

std::vector<std::string> BrowserFlags(std::string_view commandLine) {
  std::vector<std::string> out;
  // Duplicates are judged by the whole text: "--headless" and "--headless=new" give one entry,
  // while two debugging ports with different numbers give two.
  auto add = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const auto& f : str::Fields(commandLine)) {
    std::string field = trimQuotes(f);
    auto eq = field.find('=');
    // Without '=' eq is npos and substr keeps the whole field, so bare switches match too.
    std::string name = str::ToLower(field.substr(0, eq));
    if (name == "--headless" || name == "-headless") {
      add("--headless (no window at all)");
    } else if (name == "--window-position") {
      if (eq != std::string::npos && offScreen(std::string_view(field).substr(eq + 1)))
        add(field + " (a window placed far off the screen)");
    } else if (name == "--no-startup-window") {
      add("--no-startup-window (started without a window)");
    } else if (name == "--remote-debugging-port" || name == "-remote-debugging-port" ||
               name == "--remote-debugging-pipe" || name == "--remote-debugging-address") {
      add(field + " (lets another program drive it and read its data)");
    }
  }
  return out;
}

Result<StartupWindow> StartupWindowOf(std::uint32_t pid) {
  auto h = open(pid, kProcessQueryLimitedInformation | kProcessVmRead);
  if (!h) return Fail(h.error());
  auto f = QueryStartupWindow(*h);
  if (!f) return Fail(f.error());
  StartupWindow w;
  // Show means something only with this flag set, so HiddenStart needs both.
  w.ShowFlag = (f->windowFlags & kStartfUseShowWindow) != 0;
  w.Show = f->showWindow;
  // A longer name leaves Desktop empty, which HiddenStart treats as nothing to report.
  if (utf::ToUtf16(f->desktop).size() <= 256) w.Desktop = f->desktop;  // at most 512 bytes of UTF-16
  return w;
}

std::vector<std::string> HiddenStart(bool showFlag, std::uint16_t show, std::string_view desktop) {
  std::vector<std::string> out;
  // 0 is SW_HIDE, but also what an unfilled field holds, hence the flag check.
  if (showFlag && show == 0) out.push_back("it was told to keep its window hidden");
  std::string_view d = str::TrimSpace(desktop);
  if (!d.empty() && !str::EqualFold(d, "winsta0\\default"))
    out.push_back("it was put on a desktop you can't see (" + std::string(desktop) + ")");
  return out;
}

}  // namespace veq::procinfo
