// What a person waits for from the DNS filter with 1M names chosen, in rounds on a fresh machine
// root (medians printed, with the machine's load):
//   start   the service started (in this process, its DNS listener on a free loopback port, the
//           system's DNS rule a model) until a listed name first gets 0.0.0.0; the stored lists
//           are binary, read back as every start reads them
//   update  a changed list of 1M names downloaded as text from a local HTTPS mirror, parsed and
//           stored (as `veq razariraz update` does), then the service's reload until a name only
//           the new list holds is blocked; meanwhile a client asks a listed name without pause
//           and every answer that is not 0.0.0.0 (or missing) is counted as failed
//   build/bench/bench/veq_bench_dns_wait [rounds]   (default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "names.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/linux/model.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "razariraz/blocklist.h"
#include "razariraz/shield.h"
#include "razariraz/store.h"
#include "razariraz/testing/dns.h"
#include "service/service.h"

namespace {

using namespace std::chrono_literals;
using namespace veq;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}


bool blocked(const Result<std::string>& a) {
  return a && a->size() >= 16 && (static_cast<unsigned char>((*a)[3]) & 0x0f) == 0 &&
         a->substr(a->size() - 4) == std::string(4, '\0');
}

// The service's machine: 1M names stored as the one list of "telemetry", the filter switched on,
// a mirror that serves a changed list of it.
struct Machine {
  std::string root, why;
  std::vector<razariraz::Category> catalog;
  std::unique_ptr<razariraz::SystemDns> dns;
  std::unique_ptr<veq::testing::HttpsServer> mirror;
  std::vector<std::string> listed;  // the stored list's names
  std::string changedText;          // the mirror's list: the same names but the first 1% new
  std::string onlyNew;              // a name only the changed list holds

  Machine() {
    auto made = veq::testing::UseTempMachine();
    if (!made) {
      why = made.error().message();
      return;
    }
    root = *made;
    mirror = std::make_unique<veq::testing::HttpsServer>("mirror.test");
    if (!mirror->ok()) {
      why = mirror->error();
      return;
    }
    for (const auto& c : razariraz::Categories()) {
      razariraz::Category copy = c;
      copy.Sources.clear();
      razariraz::Source s;
      s.ID = "bench-" + c.ID;
      s.URLs = {mirror->BaseURL() + "/" + c.ID + ".txt"};
      s.MinEntries = 1;
      s.MaxEntries = 4000000;
      copy.Sources.push_back(s);
      catalog.push_back(copy);
    }
    Status ok = platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc");
    if (ok) ok = platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 mirror.test\n");
    if (ok) ok = platform::AddTrustedRootForTests(mirror->CAPem());
    listed = bench::Names(1000000, 7);
    auto fresh = bench::Names(10000, 8);
    onlyNew = fresh.back();
    for (std::size_t i = 0; i < listed.size(); ++i) changedText += (i < fresh.size() ? fresh[i] : listed[i]) + "\n";
    mirror->Handle("GET", "/telemetry.txt", [this](const veq::testing::HttpsServer::Request&) {
      return veq::testing::HttpsServer::Answer(200, changedText, "text/plain");
    });
    if (ok) ok = storeFirst();
    auto cfg = config::Default();
    cfg.RazAriraz.On = true;
    cfg.RazAriraz.Categories = {"telemetry"};
    if (ok) ok = config::SaveConfig(cfg);
    if (!ok) {
      why = ok.error().message();
      return;
    }
    razariraz::SystemDns::Options d;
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
    dns = std::make_unique<razariraz::SystemDns>(d);
  }
  ~Machine() {
    mirror.reset();
    if (!root.empty()) veq::testing::RemoveTree(root);
  }

  razariraz::Store::Options storeOptions() {
    razariraz::Store::Options so;
    so.Catalog = &catalog;
    return so;
  }

  // The first list, stored as the service keeps it and fresh in the index.
  Status storeFirst() {
    razariraz::Store store(storeOptions());
    std::vector<std::uint64_t> h;
    for (const auto& n : listed) h.push_back(razariraz::Hash(n));
    std::sort(h.begin(), h.end());
    h.erase(std::unique(h.begin(), h.end()), h.end());
    razariraz::SourceState st;
    st.Count = static_cast<std::int64_t>(h.size());
    st.Fetched = st.LastTry = Now();
    if (auto saved = store.SaveList("bench-telemetry", h); !saved) return saved;
    return store.SaveIndex({{"bench-telemetry", st}});
  }

  service::Options options() {
    service::Options o;
    o.Version = "bench";
    o.tuneShield = [this](razariraz::ShieldOptions& so) {
      so.Port = 0;
      so.Dns = dns.get();
      so.Lists = storeOptions();
      so.Lookup = [](std::string_view, std::chrono::milliseconds) -> Result<std::vector<platform::IpAddr>> {
        return std::vector<platform::IpAddr>{*platform::IpAddr::Parse(razariraz::kTrapAddress)};
      };
    };
    return o;
  }
};

// A running service of the machine; stopped when it goes.
struct Running {
  service::Server srv;
  std::stop_source stop;
  std::jthread runner;
  explicit Running(Machine& m) : srv(false, m.options()) {
    runner = std::jthread([this] { (void)srv.run(stop.get_token(), nullptr); });
  }
  ~Running() {
    stop.request_stop();
    runner.join();
  }
  // The listener's address once it runs.
  std::optional<platform::AddrPort> at(Clock::time_point until) {
    while (Clock::now() < until) {
      if (auto a = platform::AddrPort::Parse(srv.roles().shield.dnsAt())) return *a;
      std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
  }
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Machine m;
  if (!m.why.empty()) {
    fmt::print(stderr, "set-up: {}\n", m.why);
    return 1;
  }
  fmt::print("load average before: {}\n", loadavg());
  const std::string probe = razariraz::testing::Query(m.listed[123456]);

  // ---- start ----
  std::vector<double> starts, readies;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    Running svc(m);
    auto at = svc.at(t0 + 120s);
    if (!at) {
      fmt::print(stderr, "the service's DNS listener did not start\n");
      return 1;
    }
    bool ok = false;
    while (!ok && Clock::now() < t0 + 120s) ok = blocked(razariraz::testing::AskUDP(*at, probe, 200ms));
    auto t1 = Clock::now();
    if (!ok) {
      fmt::print(stderr, "no blocked answer within 120 s\n");
      return 1;
    }
    starts.push_back(ms(t1 - t0));
    if (!svc.srv.waitReady(120s)) {
      fmt::print(stderr, "the service answered but its start did not end within 120 s\n");
      return 1;
    }
    readies.push_back(ms(Clock::now() - t0));
    fmt::print("start {}: first blocked answer {:.0f} ms after the start (the whole start done at {:.0f} ms)\n", r + 1,
               starts.back(), readies.back());
  }

  // ---- update ----
  std::vector<double> totals, fetches, reloads;
  std::int64_t asked = 0, failed = 0;
  {
    Running svc(m);
    auto at = svc.at(Clock::now() + 120s);
    if (!at || !svc.srv.waitReady(120s)) {
      fmt::print(stderr, "the service did not start\n");
      return 1;
    }
    const std::string fresh = razariraz::testing::Query(m.onlyNew);
    // A name in both lists, asked without pause through every update.
    const std::string kept = razariraz::testing::Query(m.listed[500000]);
    for (int r = 0; r < rounds; ++r) {
      if (auto back = m.storeFirst(); !back || !svc.srv.reload()) {
        fmt::print(stderr, "the first list could not be put back\n");
        return 1;
      }
      std::atomic<bool> done{false};
      std::int64_t roundAsked = 0, roundFailed = 0;
      std::jthread client([&] {
        while (!done) {
          ++roundAsked;
          if (!blocked(razariraz::testing::AskUDP(*at, kept, 1000ms))) ++roundFailed;
        }
      });
      auto t0 = Clock::now();
      razariraz::Store store(m.storeOptions());
      auto up = store.Update(platform::HttpContext::WithTimeout(180s, {}), {"telemetry"}, true, nullptr);
      auto t1 = Clock::now();
      if (up.err || up.written != 1) {
        done = true;
        fmt::print(stderr, "the update failed: {}\n", up.err ? up.err->message() : "nothing written");
        return 1;
      }
      if (auto re = svc.srv.reload(); !re) {
        done = true;
        fmt::print(stderr, "reload: {}\n", re.error().message());
        return 1;
      }
      bool ok = false;
      while (!ok && Clock::now() < t1 + 60s) ok = blocked(razariraz::testing::AskUDP(*at, fresh, 200ms));
      auto t2 = Clock::now();
      done = true;
      client.join();
      if (!ok) {
        fmt::print(stderr, "the new name was not blocked within 60 s\n");
        return 1;
      }
      totals.push_back(ms(t2 - t0));
      fetches.push_back(ms(t1 - t0));
      reloads.push_back(ms(t2 - t1));
      asked += roundAsked;
      failed += roundFailed;
      fmt::print("update {}: {:.0f} ms end to end (download, parse and store {:.0f} ms; reload until the new name "
                 "is blocked {:.0f} ms); {} queries meanwhile, {} failed\n",
                 r + 1, totals.back(), fetches.back(), reloads.back(), roundAsked, roundFailed);
    }
  }

  fmt::print("\nmedian of {} rounds, 1M names (load average after: {})\n", rounds, loadavg());
  fmt::print("  service start until the first blocked answer  {:8.0f} ms  (whole start {:.0f} ms)\n", median(starts),
             median(readies));
  fmt::print("  list update end to end                        {:8.0f} ms\n", median(totals));
  fmt::print("    download, parse and store the text list     {:8.0f} ms\n", median(fetches));
  fmt::print("    reload until a new name is blocked          {:8.0f} ms\n", median(reloads));
  fmt::print("  queries during the updates: {} asked, {} failed\n", asked, failed);
  return failed == 0 ? 0 : 2;
}
