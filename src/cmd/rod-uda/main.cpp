// rod-uda: the companion desktop app's stand-in on this machine. It keeps to what the system
// relies on of the app: "--alert <id> --from-service" shows the alert and then writes its shown
// marker, "--tray" runs until the tray quit event of its session is set, "--elevate" shows the
// status, the tour's questions and what's new, and "--uninstall" runs the command's uninstall as
// the app does (`uninstall --yes --from-app`) and stays open after it, as the app's window does to
// show what is left to do. Pages are served on 127.0.0.1 and drawn by the
// machine's web runtime, which here is Chromium without a display: "shown" means the page was
// rendered into a picture (kept beside the app's browser data with the page as drawn).
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "alerts/texts.h"
#include "appsec/appsec.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/httpserver.h"
#include "platform/machine.h"
#include "platform/namedevent.h"
#include "platform/process.h"
#include "platform/rooted.h"
#include "platform/wts.h"
#include "sysenv/sysenv.h"
#include "tour/tour.h"
#include "whatsnew/whatsnew.h"

namespace {

using namespace veq;
namespace p = veq::platform;
using namespace std::chrono_literals;

constexpr int kShown = 0;
constexpr int kUsage = 2;
constexpr int kNotShown = 3;
constexpr int kPageWidth = 800;
constexpr int kPageHeight = 600;
constexpr auto kRenderLimit = 90s;

// The app's own folder, VEQ in the person's local app data. The app may run with the person's
// elevated token while the person, unelevated, may change anything in their profile: so the
// profile folder (which only administrators may replace) is held open and every name beneath it
// is opened without following a link, and nothing is written anywhere else.
struct AppFolder {
  p::FileHandle profile;
  std::string profilePath;
  std::string rel;  // the app's folder beneath the profile
  std::string path() const { return profilePath + "\\" + rel; }
};

const Result<AppFolder>& appFolder() {
  static const Result<AppFolder> held = []() -> Result<AppFolder> {
    AppFolder f;
    f.profilePath = sysenv::CurrentProfile();
    if (f.profilePath.empty()) return Fail("the person has no profile folder");
    auto h = p::OpenRootedFolder(f.profilePath);
    if (!h) return Fail(h.error().Wrap("the person's profile folder"));
    f.profile = std::move(*h);
    std::string local = "AppData\\Local";
    if (const char* v = std::getenv("LOCALAPPDATA"); v && *v) {
      const std::string prefix = str::FoldCase(f.profilePath + "\\");
      if (str::FoldCase(v).starts_with(prefix)) local = std::string(v).substr(prefix.size());
    }
    f.rel = local + "\\VEQ";
    return f;
  }();
  return held;
}

// Makes a folder beneath the profile with every folder on the way to it.
veq::Status mkdirsBeneath(const AppFolder& f, const std::string& rel) {
  std::string sofar;
  for (const auto& part : str::Split(rel, "\\")) {
    if (part.empty()) continue;
    sofar += (sofar.empty() ? "" : "\\") + part;
    if (auto s = p::RootedMkdir(f.profile, sofar); !s && !Is(s.error(), codes::kAlreadyExists)) return s;
  }
  return {};
}

veq::Status writeNew(const AppFolder& f, const std::string& rel, std::string_view data) {
  (void)p::RootedRemoveAll(f.profile, rel);  // what is there is replaced; a failure shows in the create
  auto h = p::RootedCreate(f.profile, rel);
  if (!h) return Fail(h.error());
  while (!data.empty()) {
    auto n = p::WriteHandle(*h, data);
    if (!n) return Fail(n.error());
    data.remove_prefix(*n);
  }
  return {};
}

// The app's log, kept for whoever looks into why a page was not shown.
void say(const std::string& line) {
  const auto& f = appFolder();
  if (!f || !mkdirsBeneath(*f, f->rel)) return;  // best effort
  auto h = p::RootedAppend(f->profile, f->rel + "\\rod-uda.log");
  if (h) (void)p::WriteHandle(*h, FormatRFC3339(Now()) + " " + line + "\n");
}

// The token the web runtime runs with: the person's own without any elevation this app has, for
// it draws pages served over the network and runs without its own sandbox.
Result<p::UserToken> runtimeToken() {
  auto own = p::DuplicateOwnToken();
  if (!own) return Fail(own.error());
  auto type = p::GetTokenElevationType(*own);
  if (!type) return Fail(type.error());
  if (*type == p::TokenElevationType::Default) return own;
  if (*type == p::TokenElevationType::Limited) return own;
  auto limited = p::GetTokenLinkedToken(*own);
  if (!limited) return Fail(limited.error().Wrap("the person's own token"));
  return limited;
}

std::string html(std::string_view s) {
  std::string out;
  for (char c : alerts::Visible(s)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string page(std::string_view title, std::string_view body) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title><style>"
      "body{{font-family:sans-serif;margin:24px;background:#f6f8fa;color:#1b1f24}}"
      ".tier{{display:inline-block;padding:2px 10px;border-radius:10px;color:#fff;background:#107888}}"
      ".critical{{background:#c62828}}.warn{{background:#e08a00}}code{{background:#e8ecf0;padding:1px 4px}}"
      "</style></head><body>{}</body></html>",
      html(title), body);
}

// Draws the page with the web runtime: a picture of it and the page as drawn, or why not.
veq::Status render(const std::string& pageText, const std::string& name) {
  auto runtime = appsec::ResolveRuntime();
  if (!runtime) return Fail(runtime.error());
  const auto& held = appFolder();
  if (!held) return Fail(held.error());
  const std::string webviewRel = held->rel + "\\webview";
  const std::string runRel = webviewRel + "\\run-" + std::to_string(p::CurrentProcessId());
  const std::string webview = held->profilePath + "\\" + webviewRel;
  const std::string profile = held->profilePath + "\\" + runRel;
  const std::string shotRel = webviewRel + "\\" + name + ".png";
  (void)p::RootedRemoveAll(held->profile, runRel);  // a folder left by an earlier app of this number
  if (auto s = mkdirsBeneath(*held, runRel); !s) return Fail(s.error().Wrap("the app's browser data"));
  auto token = runtimeToken();
  if (!token) return Fail(token.error().Wrap("start the web runtime"));
  auto server = p::LoopbackServer::Start([&](std::string_view path) -> std::optional<p::HttpPage> {
    if (path != "/") return std::nullopt;
    return p::HttpPage{"text/html; charset=utf-8", pageText};
  });
  if (!server) return Fail(server.error());
  // The runtime here is a program of the host: it is handed host paths.
  auto hostProfile = p::HostPath(profile);
  auto hostShot = p::HostPath(webview + "\\" + name + ".png");
  if (!hostProfile || !hostShot) return Fail("the app's browser data has no place on this machine");
  (void)p::RootedRemoveAll(held->profile, shotRel);  // an older picture must not count
  const std::vector<std::string> args = {
      "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--user-data-dir=" + *hostProfile,
      "--screenshot=" + *hostShot, fmt::format("--window-size={},{}", kPageWidth, kPageHeight), "--dump-dom",
      fmt::format("http://127.0.0.1:{}/", (*server)->Port())};
  const std::string exe = *runtime + "\\msedgewebview2.exe";
  std::string cmd = "\"" + exe + "\"";
  for (const auto& a : args) cmd += " \"" + a + "\"";
  auto out = p::CreatePipe(0);
  if (!out) return Fail(out.error());
  p::StartupInfo si;
  si.stdOutput = &out->write;
  si.handleList = {&out->write};
  auto child = p::CreateProcessAsUser(&*token, exe, cmd, true, p::kCreateNoWindow, std::nullopt, "", si);
  if (!child) return Fail(child.error().Wrap("start the web runtime"));
  out->write.Close();
  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + kRenderLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto chunk = out->read.ReadWithin(1 << 16, std::max(left, 0ms));
    if (!chunk || chunk->empty()) break;  // the end, or out of time
    dom += *chunk;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (auto ended = p::WaitForProcess(child->process, std::max(left, 0ms)); !ended || !*ended) {
    (void)p::TerminateProcess(child->process, 1);  // it is past its time either way
    return Fail("the web runtime did not finish the page in time");
  }
  (void)p::RootedRemoveAll(held->profile, runRel);  // a fresh profile each time; a leftover is only disk space
  auto shot = p::RootedLstat(held->profile, shotRel);
  if (!shot || !shot->Regular) return Fail("the web runtime drew no picture of the page");
  if (auto s = writeNew(*held, webviewRel + "\\" + name + ".html", dom); !s) return Fail(s.error());
  return {};
}

std::uint32_t ownSession() {
  auto s = p::ProcessIdToSessionId(p::CurrentProcessId());
  return s ? *s : 0;
}

int showAlert(const std::string& id) {
  auto a = alerts::Load(id);
  if (!a) {
    say("alert " + id + ": " + a.error().message());
    return kNotShown;
  }
  std::string steps;
  if (!a->Test && a->Status != alerts::kResolved && a->Kind == "read" && a->Process) {
    const std::string s = alerts::ShortID(a->ID);
    steps = fmt::format(
        "<h2>Next steps</h2><ul><li><code>veq kill {0}</code> end it</li><li><code>veq trust {0}</code> it's "
        "yours</li><li><code>veq resume {0}</code> let it go on</li><li><code>veq release</code> undo what VEQ "
        "did</li></ul>",
        html(s));
  }
  const std::string body =
      fmt::format("<p><span class=\"tier {0}\">{0}</span></p><h1 id=\"title\">{1}</h1><p id=\"program\">{2}</p>"
                  "<p>{3}</p>{4}",
                  html(a->Tier), html(a->Title), html(a->ExeName()), html(a->Summary), steps);
  const std::uint32_t session = ownSession();
  if (auto s = render(page("VEQ: " + a->Title, body), fmt::format("alert-{}-{}", session, id)); !s) {
    say("alert " + id + ": " + s.error().message());
    return kNotShown;
  }
  if (auto s = p::MkdirAll(paths::AppDir()); !s) {
    say("alert " + id + ": " + s.error().message());
    return kNotShown;
  }
  if (auto s = p::WriteFile(paths::AppShownFile(session, id), FormatRFC3339(Now()) + "\n"); !s) {
    say("alert " + id + ": " + s.error().message());
    return kNotShown;
  }
  return kShown;
}

int tray() {
  auto quit = p::NamedEvent::Create("Local\\VEQ.Tray.Quit");
  if (!quit) {
    say("tray: " + quit.error().message());
    return kNotShown;
  }
  if (quit->AlreadyExisted()) return kShown;  // this session has its icon already
  say(fmt::format("tray: the icon is up in session {}", ownSession()));
  auto set = quit->Wait(std::nullopt);
  say(set ? "tray: asked to quit" : "tray: " + set.error().message());
  return kShown;
}

// How long the window stays open after an uninstall it asked for, unless it is closed first.
constexpr auto kUninstallWindow = 10min;

int uninstall() {
  const std::string veq = paths::InstalledCLI();
  const std::string line = "\"" + veq + "\" uninstall --yes --from-app";
  auto out = p::CreatePipe(0);
  if (!out) {
    say("uninstall: " + out.error().message());
    return kNotShown;
  }
  p::StartupInfo si;
  si.stdOutput = &out->write;
  si.stdError = &out->write;
  si.handleList = {&out->write};
  auto child = p::CreateProcessAsUser(nullptr, veq, line, true, p::kCreateNoWindow, std::nullopt, "", si);
  if (!child) {
    say("uninstall: " + child.error().message());
    return kNotShown;
  }
  out->write.Close();
  // What the command said is what the window shows.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + kUninstallWindow;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto chunk = out->read.ReadWithin(1 << 16, std::max(left, 0ms));
    if (!chunk || chunk->empty()) break;  // the end, or out of time
    said += *chunk;
  }
  auto ended = p::WaitForProcess(child->process, 10s);
  auto code = ended && *ended ? p::GetExitCodeProcess(child->process) : Result<std::uint32_t>(Fail("still running"));
  say(code ? fmt::format("uninstall: veq ended with {}:\n{}", *code, said)
           : "uninstall: " + code.error().message() + ":\n" + said);
  std::this_thread::sleep_for(kUninstallWindow);  // what is left to do stays on screen
  return kShown;
}

// The window: what status the person may read, the tour's questions and what is new to them.
int elevate() {
  std::string body = "<h1 id=\"title\">VEQ</h1>";
  if (auto st = config::LoadPublic()) {
    body += fmt::format("<p id=\"status\">{} baits, {} healthy; {} alerts, {} open</p>", st->Baits, st->BaitsHealthy,
                        st->Alerts, st->OpenAlerts);
  } else {
    body += "<p id=\"status\">VEQ's status can't be read right now.</p>";
  }
  std::vector<std::string> left;
  if (auto text = p::ReadFile(paths::TourFile())) {
    if (auto j = jsonx::Parse(*text); j && j->is_object() && j->contains("left") && (*j)["left"].is_array())
      for (const auto& item : (*j)["left"])
        if (item.is_string()) left.push_back(item.get<std::string>());
  }
  for (const auto& item : tour::Clean(left)) body += "<p class=\"tour\">Set up " + html(item) + "?</p>";
  auto seen = whatsnew::Load();
  for (const auto& item : whatsnew::kItems)
    if (std::find(seen.Seen.begin(), seen.Seen.end(), item.ID) == seen.Seen.end())
      body += fmt::format("<p class=\"new\">{}: {}</p>", html(item.Badge), html(item.Title));
  if (auto s = render(page("VEQ", body), fmt::format("window-{}", ownSession())); !s) {
    say("window: " + s.error().message());
    return kNotShown;
  }
  // Seen now. Without the rights to the data folder these stay as they are.
  whatsnew::State all{seen.Base, {}, Time()};
  for (const auto& item : whatsnew::kItems) all.Seen.emplace_back(item.ID);
  if (p::Exists(paths::WhatsNewFile()) || !seen.Seen.empty())
    (void)whatsnew::writeAt(paths::WhatsNewFile(), Now(), all);  // read-only to a person without the rights
  if (!left.empty() && p::MkdirAll(paths::AppDir()))
    (void)p::WriteFile(paths::AppWelcomedFile(), FormatRFC3339(Now()) + "\n");  // the same
  return kShown;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--alert" && args[2] == "--from-service") return showAlert(args[1]);
  if (args.size() == 1 && args[0] == "--tray") return tray();
  if (args.size() == 1 && args[0] == "--elevate") return elevate();
  if (args.size() == 1 && args[0] == "--uninstall") return uninstall();
  say("usage: rod-uda --alert <id> --from-service | --tray | --elevate | --uninstall");
  return kUsage;
}
