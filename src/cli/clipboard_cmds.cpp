// The clipboard bait's hidden helpers.
#include "cli/clipboard_cmds.h"

#include <charconv>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/channel.h"
#include "base/jsonx.h"
#include "cli/cli.h"
#include "cli/internal.h"
#include "config/secrets.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/random.h"

namespace veq::cli::detail {

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMaxInputLine = 64 * 1024;

}  // namespace

std::vector<std::uint32_t> pidArgs(const std::vector<std::string>& args) {
  std::vector<std::uint32_t> out;
  for (const auto& a : args) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (ec == std::errc() && end == a.data() + a.size() && !a.empty()) out.push_back(v);
  }
  return out;
}

Status runClipGuard(ClipGuardIO io) {
  const auto idleNeed = io.idleNeed > 0ns ? io.idleNeed : std::chrono::nanoseconds(10min);
  const auto spacing = io.spacing > 0ns ? io.spacing : std::chrono::nanoseconds(20min);
  const auto period = io.period > 0ns ? io.period : std::chrono::nanoseconds(30s);
  std::mutex outMu;
  auto emit = [&](const clipbait::HelperLine& l) {
    std::lock_guard lock(outMu);
    io.write(jsonx::Marshal(l));
  };
  auto logf = [&](const std::string& m) { emit({m, std::nullopt, std::nullopt}); };
  auto test = [&](std::string result, std::string reason) {
    emit({"", clipbait::TestResult{Now(), std::move(result), std::move(reason)}, std::nullopt});
  };

  if (auto s = io.start(); !s) return s;
  struct Stopper {
    ClipGuardIO& io;
    ~Stopper() { io.stop(); }  // puts the person's clipboard back
  } stopper{io};

  // Lines, and the end of the input as none. The reader sits in a read that only the input's
  // end finishes, so it keeps its own share of the channel and is left to end with the process.
  auto ch = std::make_shared<Channel<std::optional<std::string>>>();
  std::thread([ch, read = io.readLine] {
    while (auto l = read()) ch->Send(std::move(*l));
    ch->Send(std::nullopt);
  }).detach();
  auto& lines = *ch;

  auto next = io.now() + period + io.share(period / 2);
  for (std::uint64_t attempts = 0;;) {
    auto got = lines.ReceiveFor(io.tick > 0ns ? io.tick : period);
    bool forced = false;
    if (got) {
      if (!*got) return {};
      if (**got != "bait") continue;
      forced = true;
    } else {
      const auto away = io.idle();
      if (io.now() < next || away == 0ms || away < idleNeed) continue;
    }
    const clipbait::Coin coin = clipbait::BaitCoins[attempts % clipbait::BaitCoins.size()];
    ++attempts;
    auto r = io.cycle(coin);
    next = io.now() + spacing + io.share(spacing / 2);
    if (!r) {
      if (clipbait::IsSkipped(r.error())) {
        if (forced) {
          logf(fmt::format("clipboard bait: test: {}", r.error().message()));
          test("skipped", clipbait::SkipReason(r.error()));
        }
        next = io.now() + spacing / 4 + io.share(spacing / 8);
      } else {
        logf(fmt::format("clipboard bait: {}", r.error().message()));
        if (forced) test("error", r.error().message());
      }
      continue;
    }
    if (!*r) {
      if (forced) {
        logf("clipboard bait: test: the bait went out and nothing swapped it");
        test("untouched", "");
      }
      continue;
    }
    const clipbait::Finding& f = **r;
    emit({"", std::nullopt, f});
    if (forced && !f.PID) test("unproven", f.Interrupted ? "the mouse or keyboard was used midway" : "");
    auto word = lines.ReceiveFor(io.word);
    if (!word) logf("clipboard bait: no word from the service about the clipper; letting it go");
    else if (!*word) return {};
    io.finish();
  }
}

void clipboardHelpers(const AddCommand& add, Run& run) {
  add("", "clipboard-guard", "", "", [] {
    clipbait::Guard g;
    g.Candidates = clipbait::Suspects;
    ClipGuardIO io;
    // One lock for the lines of the guard's thread and of the loop, so they never interleave.
    io.write = [mu = std::make_shared<std::mutex>()](const std::string& line) {
      std::lock_guard lock(*mu);
      platform::WriteStdout(line + "\n");
    };
    auto logf = [&io](std::string_view m) {
      clipbait::HelperLine l;
      l.Log = std::string(m);
      io.write(jsonx::Marshal(l));
    };
    g.Logf = logf;
    std::optional<clipbait::Keys> keys;
    if (auto sec = config::LoadSecrets()) keys = clipbait::KeysFromSeed(sec->ClipboardSeed, paths::DataDir(), logf);
    if (keys) g.NewBait = [&keys](const clipbait::Coin& c) { return keys->Bait(c); };
    else logf("clipboard bait: no seed for real addresses yet; using lookalikes (invalid addresses)");
    io.start = [&g] { return g.Start(); };
    io.cycle = [&g](const clipbait::Coin& c) { return g.Cycle(c); };
    io.finish = [&g] { g.Finish(); };
    io.stop = [&g] { g.Stop(); };
    io.readLine = []() -> std::optional<std::string> {
      auto l = platform::ReadStdinLine();
      if (!l || l->size() > kMaxInputLine) return std::nullopt;
      return l;
    };
    io.now = [] { return std::chrono::steady_clock::now(); };
    io.share = [](std::chrono::nanoseconds most) {
      return std::chrono::nanoseconds(platform::RandomBelow(static_cast<std::uint64_t>(most.count()) + 1));
    };
    io.idle = [] { return clipbait::IdleTime(); };
    return runClipGuard(std::move(io));
  });
  add("", "clipboard-free", " <pid>...", "", [&run]() -> Status {
    if (run.positionals.empty()) return Fail("usage: clipboard-free <pid>...");
    auto line = clipbait::FreeFromFrozen(pidArgs(run.positionals));
    if (!line) return Fail(line.error());
    if (!line->empty()) platform::WriteStdout(*line + "\n");
    return {};
  })->add_option("args", run.positionals);
  add("", "test-clipper", "", "", [] {
    clipbait::RunFakeClipper(std::chrono::seconds(120));
    return Status{};
  });
}

}  // namespace veq::cli::detail
