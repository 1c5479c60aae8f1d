// The DNS filter's in-process parts: reading a question, building an answer, a decision against a
// set of 1M names, and parsing a list; the stored lists of 1M names read back into a set and
// checked as the service does every minute; and a blocked query through the service's handler
// beside the resolver's own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "names.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "razariraz/blocklist.h"
#include "razariraz/message.h"
#include "razariraz/resolver.h"
#include "razariraz/shield.h"
#include "razariraz/store.h"

using namespace veq;
using namespace veq::razariraz;

namespace {

std::string query(std::string_view name, std::uint16_t type = kTypeA) {
  std::string q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    name = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  }
  q.push_back(0);
  q.push_back(0);
  q.push_back(static_cast<char>(type));
  q.push_back(0);
  q.push_back(1);
  return q;
}


const std::vector<std::string>& listed() {
  static const auto v = bench::Names(1000000, 7);
  return v;
}

std::shared_ptr<const Set> bigSet() {
  static const auto s = [] {
    std::vector<std::uint64_t> h;
    for (const auto& n : listed()) h.push_back(Hash(n));
    std::sort(h.begin(), h.end());
    h.erase(std::unique(h.begin(), h.end()), h.end());
    std::vector<ListReader> r;
    r.push_back(hashReader(h, 1));
    return std::make_shared<const Set>(merge(std::move(r)));
  }();
  return s;
}

void BM_ParseQuestion(benchmark::State& state) {
  std::string q = query("pixel.mobisolar238.example.de");
  for (auto _ : state) benchmark::DoNotOptimize(ParseQuestion(AsBytes(q)));
}
BENCHMARK(BM_ParseQuestion);

void BM_ReplyBlocked(benchmark::State& state) {
  std::string q = query("pixel.mobisolar238.example.de");
  auto question = ParseQuestion(AsBytes(q));
  std::string out;
  static constexpr std::uint8_t zeros[4] = {};
  for (auto _ : state) {
    reply(out, AsBytes(q), kNoError, Bytes(zeros, 4), 60, *question);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ReplyBlocked);

// A listed name, and an unlisted one (every label looked up).
void BM_LookupListed(benchmark::State& state) {
  auto set = bigSet();
  const auto& n = listed();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set->Lookup(n[i++ % n.size()]));
}
BENCHMARK(BM_LookupListed);

void BM_LookupUnlisted(benchmark::State& state) {
  auto set = bigSet();
  static const auto other = bench::Names(100000, 99);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set->Lookup(other[i++ % other.size()]));
}
BENCHMARK(BM_LookupUnlisted);

// The whole decision and answer of a blocked query, as the listener's loop runs it.
void BM_HandleBlocked(benchmark::State& state) {
  auto r = NewResolver(*platform::IpAddr::Parse("127.118.101.113"));
  r->SetOn(true);
  r->StoreSet(bigSet());
  std::vector<std::string> qs;
  for (std::size_t i = 0; i < 4096; ++i) qs.push_back(query(listed()[i * 97]));
  struct C final : Call {
    Bytes q;
    Bytes Query() const override { return q; }
    bool Tcp() const override { return false; }
    Loop* loop() override { return nullptr; }
    std::unique_ptr<Later> Defer() override { return nullptr; }
  } call;
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    call.q = AsBytes(qs[i++ % qs.size()]);
    benchmark::DoNotOptimize(r->Handle(call, out));
  }
}
BENCHMARK(BM_HandleBlocked);

// A blocked query as the listener hands it over.
struct BenchCall final : Call {
  Bytes q;
  Bytes Query() const override { return q; }
  bool Tcp() const override { return false; }
  Loop* loop() override { return nullptr; }
  std::unique_ptr<Later> Defer() override { return nullptr; }
};

std::vector<std::string> blockedQueries() {
  std::vector<std::string> qs;
  for (std::size_t i = 0; i < 4096; ++i) qs.push_back(query(listed()[i * 97]));
  return qs;
}

// The 1M names stored as the one list of "telemetry" in a temporary machine root, fresh in the
// index so that nothing is due; and the service's filter over them, switched on.
struct Stored {
  std::string root;
  std::string why;  // what failed in the set-up; empty when it worked
  std::vector<Category> catalog;
  std::unique_ptr<Store> store;
  std::unique_ptr<SystemDns> dns;
  std::unique_ptr<Shield> shield;

  Stored() {
    auto made = veq::testing::UseTempMachine();
    if (!made) {
      why = made.error().message();
      return;
    }
    root = *made;
    for (const auto& c : Categories()) {
      Category copy = c;
      copy.Sources.clear();
      Source s;
      s.ID = "bench-" + c.ID;
      s.URLs = {"https://mirror.invalid/" + c.ID};
      s.MinEntries = 1;
      s.MaxEntries = 4000000;
      copy.Sources.push_back(s);
      catalog.push_back(copy);
    }
    Store::Options so;
    so.Catalog = &catalog;
    store = std::make_unique<Store>(so);
    std::vector<std::uint64_t> h;
    for (const auto& n : listed()) h.push_back(Hash(n));
    std::sort(h.begin(), h.end());
    h.erase(std::unique(h.begin(), h.end()), h.end());
    SourceState st;
    st.Count = static_cast<std::int64_t>(h.size());
    st.Fetched = st.LastTry = Now();
    Status saved = store->SaveList("bench-telemetry", h);
    if (saved) saved = store->SaveIndex({{"bench-telemetry", st}});
    if (!saved) {
      why = saved.error().message();
      return;
    }

    SystemDns::Options d;
    d.probe = [](std::string_view, std::chrono::milliseconds) -> Status { return {}; };
    d.refresh = [](bool) {};
    d.adapters = [](std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>* out, std::uint32_t*) {
      platform::IpAdapterAddresses a;
      a.IfIndex = 1;
      a.DnsServerAddresses = {platform::SocketAddress::Of(*platform::IpAddr::Parse("192.0.2.53"))};
      *out = {a};
      return 0u;
    };
    d.bestInterface = [](const platform::IpAddr&) -> Result<std::uint32_t> { return 1u; };
    dns = std::make_unique<SystemDns>(d);
    config::Config cfg;
    cfg.RazAriraz.On = true;
    cfg.RazAriraz.Categories = {"telemetry"};
    ShieldHooks hooks;
    hooks.settings = [cfg] { return std::optional<config::Config>(cfg); };
    hooks.loadSettings = hooks.settings;
    ShieldOptions o;
    o.Port = 0;
    o.Threads = 1;
    o.Dns = dns.get();
    o.Lists = so;
    o.Lookup = [](std::string_view, std::chrono::milliseconds) -> Result<std::vector<platform::IpAddr>> {
      return std::vector<platform::IpAddr>{*platform::IpAddr::Parse(kTrapAddress)};
    };
    shield = std::make_unique<Shield>(hooks, o);
    shield->razAriraz(cfg);
  }
  ~Stored() {
    shield.reset();
    if (!root.empty()) veq::testing::RemoveTree(root);
  }
};

// The stored lists, made once; null after telling the benchmark why they couldn't be.
Stored* stored(benchmark::State& state) {
  static Stored s;
  if (s.why.empty()) return &s;
  state.SkipWithError(s.why.c_str());
  return nullptr;
}

// The block set rebuilt from the stored files, as a change of lists or categories does.
void BM_LoadSet1M(benchmark::State& state) {
  auto* s = stored(state);
  if (!s) return;
  for (auto _ : state) {
    auto loaded = s->store->LoadSet({"telemetry"});
    benchmark::DoNotOptimize(loaded.set.Len());
  }
}
BENCHMARK(BM_LoadSet1M)->Unit(benchmark::kMillisecond);

// The minute's check whether a fetch is due: every list not due is read in full for its digest,
// with the filter's lock held.
void BM_FetchCheck1M(benchmark::State& state) {
  auto* s = stored(state);
  if (!s) return;
  for (auto _ : state) benchmark::DoNotOptimize(s->store->NeedsFetch({"telemetry"}));
}
BENCHMARK(BM_FetchCheck1M)->Unit(benchmark::kMillisecond);

// A blocked query through the resolver alone, and through the service's handler (the miner
// trap's hook and the resolver read atomically first), over the same 1M names.
void BM_BlockedByResolver(benchmark::State& state) {
  auto* s = stored(state);
  if (!s) return;
  auto r = NewResolver(*platform::IpAddr::Parse("127.118.101.113"));
  r->SetOn(true);
  r->StoreSet(std::make_shared<const Set>(s->store->LoadSet({"telemetry"}).set));
  auto qs = blockedQueries();
  BenchCall call;
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    call.q = AsBytes(qs[i++ % qs.size()]);
    benchmark::DoNotOptimize(r->Handle(call, out));
  }
}
BENCHMARK(BM_BlockedByResolver);

void BM_BlockedByService(benchmark::State& state) {
  auto* s = stored(state);
  if (!s) return;
  auto qs = blockedQueries();
  BenchCall call;
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    call.q = AsBytes(qs[i++ % qs.size()]);
    benchmark::DoNotOptimize(s->shield->dnsHandle(call, out));
  }
}
BENCHMARK(BM_BlockedByService);

void BM_ParseList100k(benchmark::State& state) {
  std::string text;
  for (std::size_t i = 0; i < 100000; ++i) text += listed()[i] + "\n";
  for (auto _ : state) {
    auto l = ParseList(TextReader(text), 4000000);
    benchmark::DoNotOptimize(l->Hashes.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_ParseList100k)->Unit(benchmark::kMillisecond);

// The CPU time of every thread of this process so far.
double processCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// 1M names read from a text file, as a list download or the filter program reads them; wall time,
// the parse running on the cores the process is given.
void BM_ParseList1MFromFile(benchmark::State& state) {
  static const struct File {
    std::string path = std::filesystem::temp_directory_path() / ("veq-bench-list-" + std::to_string(std::random_device{}()) + ".txt");
    File() {
      std::ofstream out(path, std::ios::binary);
      for (const auto& n : listed()) out << n << '\n';
    }
    ~File() { std::filesystem::remove(path); }
  } file;
  const std::string& path = file.path;
  double cpu = 0;
  for (auto _ : state) {
    double before = processCpuSeconds();
    std::ifstream in(path, std::ios::binary);
    auto l = ParseList(
        [&in](std::span<char> buf) -> Result<std::size_t> {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          return static_cast<std::size_t>(in.gcount());
        },
        4000000);
    if (!l) return state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l->Hashes.data());
    cpu += processCpuSeconds() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000000);
  // Every thread's CPU: on a loaded machine the wall time says more about the neighbours.
  state.counters["process_cpu_ms"] = 1e3 * cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParseList1MFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
