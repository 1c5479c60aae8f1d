// The clipboard bait's service side: the guard helpers per session, their lines, the catches.
#include "service/clipboard_host.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/runner.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "config/secrets.h"
#include "engine/engine.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "service/engine_host.h"
#include "service/service.h"

namespace veq::service {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kMaxGuardLine = 1024 * 1024;
constexpr std::size_t kMaxFreeLine = 64 * 1024;
constexpr auto kReadSlice = std::chrono::milliseconds(100);
constexpr std::size_t kJunkShown = 300;
constexpr std::size_t kReplacementShown = 200;
constexpr auto kSayOnce = std::chrono::hours(6);

// Reads lines of at most `most` bytes from a pipe; an over-long line ends the reading, and so
// does the stop, when one is given, while no bytes come.
class Lines {
 public:
  Lines(platform::PipeEnd& in, std::size_t most, std::stop_token stop = {})
      : in_(in), most_(most), stop_(std::move(stop)) {}
  // The next line without its end; none at the end of the output or at an over-long line.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl > most_) return over();
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > most_) return over();
      if (ended_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      auto got = read();
      if (stopped_) return std::nullopt;
      if (!got || got->empty()) ended_ = true;
      else buf_ += *got;
    }
  }
  bool tooLong() const { return tooLong_; }
  // The stop ended the reading before the output did.
  bool stopped() const { return stopped_; }

 private:
  Result<std::string> read() {
    if (!stop_.stop_possible()) return in_.Read(kReadChunk);
    // In slices, so that the stop ends the wait for the next bytes.
    for (;;) {
      auto got = in_.ReadWithin(kReadChunk, kReadSlice);
      if (got || !Is(got.error(), codes::kWaitTimeout)) return got;
      if (stop_.stop_requested()) {
        stopped_ = ended_ = true;
        buf_.clear();
        return got;
      }
    }
  }
  std::optional<std::string> over() {
    tooLong_ = true;
    ended_ = true;
    buf_.clear();
    return std::nullopt;
  }
  platform::PipeEnd& in_;
  std::size_t most_;
  std::stop_token stop_;
  std::string buf_;
  bool ended_ = false;
  bool tooLong_ = false;
  bool stopped_ = false;
};

// Control characters escaped, the rest as it is.
std::string escapeControls(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out;
}

// At most n bytes, not cutting a UTF-8 sequence in two.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

namespace detail {

std::string clipperSummary(std::string_view replacement, const std::vector<std::pair<std::string, std::uint32_t>>& suspects) {
  // What the clipper wrote is outside text: shortened, and nothing in it can break the lines.
  std::string shown = cut(replacement, kReplacementShown);
  if (shown.size() < replacement.size()) shown += "…";
  std::string s = "A program swapped the fake wallet address VEQ put on the clipboard for " + escapeControls(shown) +
                  ", which only clippers do, but VEQ couldn't tell which program it was. Until it's found, check every "
                  "wallet address you paste, character by character, before you send anything.";
  if (!suspects.empty()) {
    std::vector<std::string> named;
    for (const auto& [image, pid] : suspects) named.push_back(fmt::format("{} (pid {})", image, pid));
    s += " Windows pointed at: " + str::Join(named, ", ") + ".";
  }
  return s;
}

}  // namespace detail

struct ClipboardHost::Running {
  session::Helper h;
  std::mutex inMu;  // writes to its input, and the closing of it
  std::jthread reader;
};

ClipboardHost::ClipboardHost(ClipboardDeps d) : d_(std::move(d)) {}

ClipboardHost::~ClipboardHost() { stop(); }

void ClipboardHost::log(const std::string& line) const {
  if (d_.log) d_.log(line);
}

std::map<std::uint32_t, std::uint32_t> ClipboardHost::helpers() {
  std::lock_guard lock(mu_);
  std::map<std::uint32_t, std::uint32_t> out;
  for (const auto& [s, r] : table_) out[s] = r->h.PID;
  return out;
}

bool ClipboardHost::awaitEnd(const session::Helper& h, const std::stop_token& stop) const {
  const auto until = std::chrono::steady_clock::now() + d_.stopWait;
  while (!h.Exited() && std::chrono::steady_clock::now() < until)
    if (StopWithin(stop, std::chrono::milliseconds(20))) return false;
  return true;
}

std::stop_token ClipboardHost::stopping() {
  std::lock_guard l(sideMu_);
  return stopping_;
}

bool ClipboardHost::stopHelper(Running& r, const std::stop_token& stop) {
  {
    std::lock_guard l(r.inMu);
    r.h.In.Close();
  }
  if (!awaitEnd(r.h, stop)) return false;
  if (!r.h.Exited()) r.h.Terminate(1);
  // Its output ends with it; the reader is done before the pipe is closed under it.
  if (r.reader.joinable()) r.reader.join();
  r.h.Stop(std::chrono::milliseconds(0));
  return true;
}

void ClipboardHost::start(std::stop_token stop) {
  std::lock_guard l(sideMu_);
  stopping_ = std::move(stop);
}

void ClipboardHost::set(bool on) {
  std::lock_guard lock(mu_);
  match(on, stopping());
}

void ClipboardHost::stop() {
  {
    std::lock_guard lock(mu_);
    match(false, {});
  }
  std::vector<session::Helper> left;
  {
    std::lock_guard l(sideMu_);
    left.swap(freeing_);
  }
  for (auto& h : left) h.Stop(d_.stopWait);
}

void ClipboardHost::match(bool on, const std::stop_token& stop) {
  std::vector<std::uint32_t> list;
  if (on) {
    ensureSeed();
    if (auto s = d_.sessions ? d_.sessions() : Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{})) {
      list = std::move(*s);
    } else {
      log(fmt::format("clipboard bait: listing sessions: {}", s.error().message()));
    }
  }
  for (auto it = table_.begin(); it != table_.end();) {
    if (std::find(list.begin(), list.end(), it->first) != list.end() && !it->second->h.Exited()) {
      ++it;
      continue;
    }
    if (!stopHelper(*it->second, stop)) return;  // the orderly stop comes next and ends it
    it = table_.erase(it);
  }
  for (std::uint32_t s : list) {
    if (table_.contains(s)) continue;
    auto h = d_.start(s, {"clipboard-guard"});
    if (!h) {
      const std::string err = h.error().message();
      if (!d_.once || d_.once(fmt::format("clipguard|{}|{}", s, err), kSayOnce))
        log(fmt::format("clipboard bait: starting the guard in session {}: {}", s, err));
      continue;
    }
    log(fmt::format("clipboard bait: guarding session {} (pid {})", s, h->PID));
    auto r = std::make_shared<Running>();
    r->h = std::move(*h);
    table_[s] = r;
    r->reader = std::jthread([this, r] {
      auto run = [&] { listen(r); };
      if (d_.safe) d_.safe("clipboard guard", run);
      else run();
    });
  }
}

void ClipboardHost::listen(const std::shared_ptr<Running>& r) {
  Lines lines(r->h.Out, kMaxGuardLine);
  while (auto line = lines.next()) handleLine(*r, *line);
  if (lines.tooLong()) {
    // Nothing more is read from it: it must not sit blocked on a full pipe holding a clipper
    // paused. It ends now and leaves the table on the next pass.
    log(fmt::format("clipboard guard (session {}): a line over {} bytes; stopping the guard", r->h.Session, kMaxGuardLine));
    r->h.Terminate(1);
  }
}

void ClipboardHost::handleLine(Running& r, std::string_view line) {
  if (str::TrimSpace(line).empty()) return;
  clipbait::HelperLine g;
  if (!jsonx::Unmarshal(line, g)) {
    std::string shown = cut(line, kJunkShown);
    if (shown.size() < line.size()) shown += "…";
    log(fmt::format("clipboard guard (session {}): {}", r.h.Session, shown));
    return;
  }
  if (!g.Log.empty()) log(fmt::format("session {}: {}", r.h.Session, g.Log));
  if (g.Test && !d_.testFile.empty()) {
    if (auto s = platform::WriteFile(d_.testFile, jsonx::Marshal(*g.Test)); !s)
      log(fmt::format("clipboard bait: test: {}", s.error().message()));
  }
  if (g.Finding) {
    auto run = [&] { onClipper(*g.Finding); };
    if (d_.safe) d_.safe("clipper", run);
    else run();
    std::lock_guard l(r.inMu);
    if (r.h.In.valid()) (void)r.h.In.Write("done\n");  // a helper that is gone needs no word
  }
}

void ClipboardHost::onClipper(const clipbait::Finding& f) {
  auto swap = std::make_shared<detect::Swap>();
  swap->Coin = f.Coin;
  swap->Bait = f.Bait;
  swap->Replacement = f.Replacement;
  swap->How = f.How;
  swap->LatencyMS = f.Latency / 1'000'000;
  swap->Keyed = f.Keyed;
  log(fmt::format("clipboard bait: {} bait {} swapped for {} in {} by pid {} ({})", f.Coin, f.Bait, Quote(f.Replacement),
                  FormatDuration(std::chrono::nanoseconds(f.Latency)), f.PID, f.How));
  if (f.PID) {
    // The pid is the clipper only if that process was already running when the swap was seen:
    // one that started since merely took over a freed number.
    auto created = d_.createTime ? d_.createTime(f.PID) : Result<std::int64_t>(Fail("unknown"));
    if (created && *created <= ToFiletime(f.Time)) {
      detect::Access a;
      a.Time = f.Time;
      a.Op = detect::Op::Swap;
      a.PID = f.PID;
      a.Created = *created;
      a.Swap = swap;
      if (d_.image) a.Image = d_.image(f.PID);
      if (d_.userID) a.UserID = d_.userID(f.PID);
      if (d_.handleAccess) d_.handleAccess(std::move(a));
      return;
    }
    log(fmt::format("clipboard bait: pid {} is gone or was started after the swap; it isn't the clipper", f.PID));
  }
  auto test = d_.pendingTest ? d_.pendingTest() : std::nullopt;
  if (test && test->Clipboard) {
    log(fmt::format("clipboard bait: test: the swap wasn't pinned on a program (interrupted: {})", f.Interrupted));
    return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> named;
  for (std::uint32_t pid : f.Suspects) named.emplace_back(d_.image ? d_.image(pid) : std::string(), pid);
  alerts::BaitHit hit;
  hit.ID = "clipboard";
  hit.Name = "Clipboard (a fake wallet address)";
  hit.Path = "the clipboard";
  hit.Access = "swap";
  hit.Time = f.Time;
  if (d_.alert)
    d_.alert("clipper", "critical", "A clipper is running on this PC", detail::clipperSummary(f.Replacement, named), {hit});
}

void ClipboardHost::baitNow() {
  // A guard in another session would answer the test first, with a bait nothing swapped or one it
  // skipped there, and the test would fail while the clipper's own session catches it.
  std::optional<std::uint32_t> only;
  if (auto test = d_.pendingTest ? d_.pendingTest() : std::nullopt; test && test->PID && d_.sessionOf)
    if (auto s = d_.sessionOf(test->PID)) only = *s;
  std::lock_guard lock(mu_);
  if (only && !table_.contains(*only)) only.reset();
  log(only ? fmt::format("clipboard bait: test: a bait from the guard in session {}", *only)
           : std::string("clipboard bait: test: a bait from every guard"));
  for (auto& [s, r] : table_) {
    if (only && s != *only) continue;
    std::lock_guard l(r->inMu);
    if (auto st = r->h.In.Write("bait\n"); !st)
      log(fmt::format("clipboard bait: asking the guard in session {} for a bait: {}", s, st.error().message()));
  }
}

void ClipboardHost::freeClipboard(const std::vector<std::uint32_t>& pids) {
  if (pids.empty() || !d_.sessions) return;
  auto list = d_.sessions();
  if (!list) return;
  const std::stop_token stop = stopping();
  std::vector<std::string> args = {"clipboard-free"};
  for (std::uint32_t pid : pids) args.push_back(std::to_string(pid));
  for (std::uint32_t s : *list) {
    auto h = d_.start(s, args);
    if (!h) {
      log(fmt::format("clipboard: session {}: {}", s, h.error().message()));
      continue;
    }
    h->In.Close();
    Lines lines(h->Out, kMaxFreeLine, stop);
    while (auto line = lines.next()) {
      const auto t = str::TrimSpace(*line);
      if (!t.empty()) log(fmt::format("clipboard: session {}: {}", s, t));
    }
    if (lines.stopped() || !awaitEnd(*h, stop)) {
      // Told to end (its input is closed): the orderly stop gives it its time and ends it.
      std::lock_guard l(sideMu_);
      freeing_.push_back(std::move(*h));
      continue;
    }
    h->Stop(std::chrono::milliseconds(0));
  }
}

void ClipboardHost::ensureSeed() {
  if (!d_.loadSecrets || !d_.saveSecrets) return;
  auto sec = d_.loadSecrets();
  if (!sec || !sec->ClipboardSeed.empty()) return;
  sec->ClipboardSeed = clipbait::NewSeed();
  if (auto s = d_.saveSecrets(*sec); !s)
    log(fmt::format("clipboard bait: saving the seed: {} (baits will be lookalikes)", s.error().message()));
}

void Server::initClipboard() {
  ClipboardDeps d;
  d.log = [l = log](const std::string& line) { l->Print(line); };
  d.once = [this](const std::string& key, std::chrono::nanoseconds window) { return once(key, window); };
  d.sessions = [] { return session::ActiveSessions(); };
  d.start = [this](std::uint32_t s, const std::vector<std::string>& args) { return session::StartSystem(s, cliExe_, args); };
  d.handleAccess = [this](detect::Access a) { eng->HandleAccess(std::move(a)); };
  d.alert = [this](const std::string& kind, const std::string& tier, const std::string& title, const std::string& summary,
                   std::vector<alerts::BaitHit> hits) {
    (void)eng->SystemAlert(kind, tier, title, summary, std::move(hits));  // a failed save is logged by the engine
  };
  d.pendingTest = [this] { return host_->storage.PendingTest(); };
  d.sessionOf = [](std::uint32_t pid) { return procinfo::SessionOf(pid); };
  d.image = [](std::uint32_t pid) {
    auto p = procinfo::ImagePath(pid);
    return p ? *p : std::string();
  };
  d.userID = [](std::uint32_t pid) {
    auto u = procinfo::UserID(pid);
    return u ? u->str() : std::string();
  };
  d.createTime = [](std::uint32_t pid) { return procinfo::CreateTime(pid); };
  d.loadSecrets = [] { return config::LoadSecrets(); };
  d.saveSecrets = [](const config::Secrets& s) { return config::SaveSecrets(s); };
  d.safe = [this](std::string_view job, const std::function<void()>& fn) { safe(job, fn); };
  d.testFile = paths::ClipboardTestFile();
  if (opts.tuneClipboard) opts.tuneClipboard(d);
  clip_ = std::make_unique<ClipboardHost>(std::move(d));
}

}  // namespace veq::service
