// How soon the person hears of a bait read, on one real `veq service run --console` process (a
// fresh machine root, every default bait planted for a person, uid 1000, in session 1; instant
// freeze off, so the event-log road catches the read) with the phone set to an ntfy server on
// loopback and the desktop model recording what the real `veq notify` shows. Per trial a fresh
// reader of the person (a copy of its own: the service freezes running copies of an unsigned
// reader) reads a bait; from the reader's open() call to
//   ntfy  the POST reaching the server (the server's own stamp), and
//   box   the question box recorded in the desktop model (seen by polling its file every 1 ms).
// The service runs once; root only (fanotify and the object-access source), in a network
// namespace of its own so the catches' blocking stays away from the machine's network.
// Flags (or environment): --trials=N (VEQ_BENCH_TRIALS, default 50).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "config/secrets.h"
#include "install/sync.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/netns.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;

constexpr std::uint32_t kPersonUid = 1000;
constexpr const char* kTopic = "veq-bench-topic";
int trials = 50;

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Lines of a file so far (0 when it is not there yet).
std::size_t lineCount(const std::string& path) {
  std::ifstream f(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>(), '\n'));
}

// The service with its phone and desktop, and the person's reader copies.
class Machine {
 public:
  Machine() {
    if (auto why = start(); !why.empty()) error = why;
  }
  ~Machine() {
    drain_ = {};
    service.KillGroup();
    veq::testing::RemoveTree(readers_);
    veq::testing::RemoveTree(root);
  }

  // Starts a fresh reader of a bait as the person; false when it did not start.
  bool startReader(ChildProcess& c) {
    std::string prog = fmt::format("{}/reader-{}", readers_, next_);
    const std::string& bait = baits[static_cast<std::size_t>(next_++) % baits.size()];
    std::error_code ec;
    std::filesystem::create_hard_link(readers_ + "/reader", prog, ec);
    if (ec) return false;
    return c.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", prog, "opener", bait}) &&
           c.ReadLine(30s).has_value();
  }
  // When the n-th POST (from 1) reached the server, once it has; 0 when it did not come in time
  // (the wait's own answer is the same fact).
  std::int64_t postAt(std::size_t n, std::chrono::seconds wait) {
    std::int64_t at = 0;
    (void)veq::testing::WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          if (posts_.size() >= n) at = posts_[n - 1];
          return at != 0;
        },
        wait);
    return at;
  }
  // When the box file was seen holding n records, once it does.
  std::int64_t boxAt(std::size_t n, std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (lineCount(boxes) < n) {
      if (std::chrono::steady_clock::now() > deadline) return 0;
      std::this_thread::sleep_for(1ms);
    }
    return monoNs();
  }

  std::string root = veq::testing::MakeTempMachineRoot();
  std::string boxes = root + "/desktop/boxes.jsonl";
  std::vector<std::string> baits;  // host paths of planted, audited baits
  std::string error;
  ChildProcess service;

 private:
  std::string start() {
    if (root.empty()) return "no temporary machine root";
    if (!veq::procinfo::SelfElevated()) return "fanotify and the object-access source need root";
    auto ns = veq::testing::NetNamespace::Enter();
    if (!ns) return ns.error().message();
    ns_ = std::move(*ns);
    setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    veq::platform::ResetMachineCache();
    if (auto s = veq::platform::EnsureMachine(); !s) return s.error().message();
    std::filesystem::permissions(root, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = veq::platform::AddAccount("alex", kPersonUid, false);
    if (!a) return a.error().message();
    auto who = veq::people::Lookup(a->sid.str());
    if (!who) return who.error().message();
    auto cfg = veq::install::RecommendedSettings(*who);
    cfg.InstantFreeze = false;
    if (auto s = veq::config::SaveConfig(cfg); !s) return s.error().message();
    if (auto s = veq::install::SyncBaits(cfg); !s) return s.error().message();
    if (auto s = veq::winsec::EnsureFileSystemAudit(); !s) return s.error().message();
    auto st = veq::config::LoadState();
    if (!st) return st.error().message();
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired")
          if (auto h = veq::platform::HostPath(f.Path)) baits.push_back(*h);
    if (baits.empty()) return "no audited bait was planted";

    // The helper runs as the person and records there; no answers queued: every box answers 0.
    const std::string desk = root + "/desktop";
    std::filesystem::create_directories(desk);
    std::filesystem::permissions(desk, std::filesystem::perms::all);

    ntfy_ = std::make_unique<veq::testing::HttpsServer>("ntfy.test");  // inside the namespace
    if (!ntfy_->ok()) return ntfy_->error();
    if (auto s = veq::platform::AddTrustedRootForTests(ntfy_->CAPem()); !s) return s.error().message();
    ntfy_->Handle("POST", std::string("/") + kTopic, [this](const veq::testing::HttpsServer::Request&) {
      std::int64_t at = monoNs();
      std::lock_guard lock(mu_);
      posts_.push_back(at);
      return veq::testing::HttpsServer::Answer(200, "{}");
    });
    veq::config::Secrets secrets;
    secrets.Phone.Kind = "ntfy";
    secrets.Phone.Ntfy.Server = "https://127.0.0.1:" + std::to_string(ntfy_->port());
    secrets.Phone.Ntfy.Topic = kTopic;
    if (auto s = veq::config::SaveSecrets(secrets); !s) return s.error().message();

    std::filesystem::create_directories(readers_);
    std::filesystem::permissions(readers_, std::filesystem::perms::all);
    std::filesystem::copy_file(VEQ_PROC_CHILD, readers_ + "/reader", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(readers_ + "/reader",
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec);

    if (!service.Start({VEQ_BINARY, "service", "run", "--console"})) return "the service did not start";
    bool listening = false;
    for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
      if (line->find("watching Security log for bait access") != std::string::npos) {
        listening = true;
        break;
      }
    if (!listening) return "the service did not reach its event-log watch";
    drain_ = std::jthread([this](std::stop_token stop) {  // keeps the console output flowing
      while (!stop.stop_requested()) (void)service.ReadLine(200ms);
    });
    return {};
  }

  std::unique_ptr<veq::testing::NetNamespace> ns_;  // first made, last gone
  std::mutex mu_;
  std::vector<std::int64_t> posts_;  // when each POST arrived
  std::unique_ptr<veq::testing::HttpsServer> ntfy_;
  std::string readers_ = fmt::format("/tmp/veq-bench-notify-{}", ::getpid());
  int next_ = 0;
  std::jthread drain_;
};

void BM_BaitReadToPerson(benchmark::State& state) {
  Machine m;
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  std::vector<double> toPost, toBox;  // ms from the read's open
  std::size_t n = 0;
  for (auto _ : state) {
    ++n;
    ChildProcess reader;
    if (!m.startReader(reader) || !reader.WriteLine("read")) return state.SkipWithError("a reader did not start");
    std::int64_t post = m.postAt(n, 60s);
    std::int64_t box = m.boxAt(n, 60s);
    if (post == 0 || box == 0) return state.SkipWithError("the phone or the box was not reached within a minute");
    (void)veq::procinfo::Resume(reader.pid());  // frozen by the catch; its line says when it read
    auto line = reader.ReadLine(30s);
    std::istringstream in(line && line->starts_with("read ") ? line->substr(5) : "");
    std::int64_t t0 = 0;
    if (!(in >> t0)) return state.SkipWithError("the reader did not say when it read");
    reader.KillGroup();
    toPost.push_back(static_cast<double>(post - t0) / 1e6);
    toBox.push_back(static_cast<double>(box - t0) / 1e6);
    state.SetIterationTime(toBox.back() / 1e3);
  }
  state.counters["ntfy_p50_ms"] = quantile(toPost, 0.5);
  state.counters["ntfy_p99_ms"] = quantile(toPost, 0.99);
  state.counters["box_p50_ms"] = quantile(toBox, 0.5);
  state.counters["box_p99_ms"] = quantile(toBox, 0.99);
  fmt::print(stderr, "over {} reads, from the read's open: ntfy POST p50 {:.1f} ms, p99 {:.1f} ms; "
                     "box recorded p50 {:.1f} ms, p99 {:.1f} ms\n",
             toPost.size(), quantile(toPost, 0.5), quantile(toPost, 0.99), quantile(toBox, 0.5),
             quantile(toBox, 0.99));
}

std::optional<int> positive(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("VEQ_BENCH_TRIALS"))
    if (auto v = positive(e)) trials = *v;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--trials=")) {
      rest.push_back(argv[i]);
      continue;
    }
    auto v = positive(a.substr(9));
    if (!v) {
      fmt::print(stderr, "{}: not a positive whole number\n", a);
      return 2;
    }
    trials = *v;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("BaitReadToPerson", BM_BaitReadToPerson)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(trials);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
