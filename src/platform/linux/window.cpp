// The window model.
#include "platform/window.h"

#include "base/jsonx.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/clipboard_internal.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

using jsonx::Json;

// Each query below loads this file afresh and keeps nothing between calls, while SetWindows
// replaces it whole. A handle is therefore good just as long as the file keeps its order.
std::string windowsFile() { return MachineRoot() + "/windows.json"; }

struct Model {
  std::vector<WindowModel> windows;
  std::vector<Rect> monitors;
};

// Anything but an array of four gives a default Rect. The order left, top, right, bottom is the
// one toJson writes.
Rect rectOf(const Json& j) {
  Rect r;
  if (j.is_array() && j.size() == 4) {
    r.left = j[0].get<std::int32_t>();
    r.top = j[1].get<std::int32_t>();
    r.right = j[2].get<std::int32_t>();
    r.bottom = j[3].get<std::int32_t>();
  }
  return r;
}
Json toJson(const Rect& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

// A file that is absent or doesn't parse to an object gives no windows. Entries that aren't
// objects are skipped and take no place, so handles count the windows kept, not the entries in the
// file.
Model load() {
  Model m;
  auto text = ReadFile(WinPathOf(windowsFile()));
  if (text) {
    auto j = jsonx::Parse(*text);
    if (j && j->is_object()) {
      for (const auto& w : j->value("windows", Json::array())) {
        if (!w.is_object()) continue;
        WindowModel x;
        x.session = w.value("session", 0u);
        x.pid = w.value("pid", 0u);
        x.visible = w.value("visible", true);
        x.minimized = w.value("minimized", false);
        x.rectReadable = w.value("rectReadable", true);
        x.shell = w.value("shell", false);
        if (w.contains("rect")) x.rect = rectOf(w["rect"]);
        m.windows.push_back(x);
      }
      for (const auto& r : j->value("monitors", Json::array())) m.monitors.push_back(rectOf(r));
    }
  }
  // An empty monitor list, even one written by SetWindows, reads back as one 1920 by 1080 screen.
  if (m.monitors.empty()) m.monitors.push_back({0, 0, 1920, 1080});
  return m;
}

// A window handle is its place in the model, plus one.
const WindowModel* find(const Model& m, Hwnd w) {
  // With three windows, handles 1 to 3 are good and 4 gives null. Zero is tested first, since
  // value - 1 would wrap. The pointer leads into m, so the caller's Model must outlive it.
  if (w.value == 0 || w.value > m.windows.size()) return nullptr;
  return &m.windows[w.value - 1];
}

}  // namespace

Status EnumWindows(const std::function<bool(Hwnd)>& fn) {
  Model m = load();
  std::uint32_t mine = CurrentToken().session;
  // The index runs over the windows of all sessions, so a handle means the same window to callers
  // in different sessions. A false from fn ends the walk, which still counts as success.
  for (std::size_t i = 0; i < m.windows.size(); ++i)
    if (m.windows[i].session == mine && !fn(Hwnd{i + 1})) break;
  return {};
}

Result<std::uint32_t> GetWindowThreadProcessId(Hwnd w) {
  // Message windows don't live in the model file, so they must be sorted out before the handle is
  // taken for an index.
  if (linux_impl::IsMessageWindow(w)) {
    if (auto pid = linux_impl::MessageWindowPid(w)) return *pid;
    return Fail("invalid window handle", 1400);
  }
  Model m = load();
  const auto* x = find(m, w);
  if (!x || x->pid == 0) return Fail("invalid window handle", 1400);
  return x->pid;
}

Hwnd GetShellWindow() {
  Model m = load();
  std::uint32_t mine = CurrentToken().session;
  for (std::size_t i = 0; i < m.windows.size(); ++i) {
    const auto& w = m.windows[i];
    // A caller in session 0 gets the first shell window of any session; other callers get just
    // their own session's.
    if (w.shell && (w.session == mine || (mine == 0 && w.session != 0))) return Hwnd{i + 1};
  }
  return Hwnd{0};
}

bool IsWindowVisible(Hwnd w) {
  Model m = load();
  const auto* x = find(m, w);
  return x && x->visible;
}

bool IsIconic(Hwnd w) {
  Model m = load();
  const auto* x = find(m, w);
  return x && x->minimized;
}

Result<Rect> GetWindowRect(Hwnd w) {
  Model m = load();
  const auto* x = find(m, w);
  // A window marked unreadable fails with the same error as one that doesn't exist.
  if (!x || !x->rectReadable) return Fail("invalid window handle", 1400);
  return x->rect;
}

bool MonitorFromRect(const Rect& r) {
  // Edges that merely touch don't count: a rect whose left is 1920 misses a monitor whose right is
  // 1920. The loop's reference to the member keeps the whole temporary Model alive until the loop
  // ends.
  for (const auto& mon : load().monitors)
    if (r.left < mon.right && mon.left < r.right && r.top < mon.bottom && mon.top < r.bottom) return true;
  return false;
}

Status SetWindows(const std::vector<WindowModel>& windows, const std::vector<Rect>& monitors) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  // The keys written here must stay those load reads, because load replaces a missing key by its
  // default without an error.
  Json j = Json::object();
  j["windows"] = Json::array();
  for (const auto& w : windows)
    j["windows"].push_back(Json{{"session", w.session},
                                {"pid", w.pid},
                                {"visible", w.visible},
                                {"minimized", w.minimized},
                                {"rect", toJson(w.rect)},
                                {"rectReadable", w.rectReadable},
                                {"shell", w.shell}});
  j["monitors"] = Json::array();
  for (const auto& r : monitors) j["monitors"].push_back(toJson(r));
  return WriteFileAtomic(WinPathOf(windowsFile()), j.dump(1));
}

}  // namespace veq::platform
