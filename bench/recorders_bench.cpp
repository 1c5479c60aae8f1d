// The two memory-only recorders, in process:
//   NoteStore / Note     one audited read into the flight recorder (Note also finds its store)
//   Send / Started       one network report and one process start into the network record
//   DecodeToRecord       one TCP send report from its raw payload, through the watcher, into the record
//   FlightRecorderFull   the flight recorder filled to its cap (20 000 rows): the heap it holds
//   NetworkRecordFull    the network record filled to its cap (20 000 lives, each with 64
//                        destinations of 8 bursts and 32 named addresses): the heap it holds
// The per-event figures are medians over repetitions (--benchmark_repetitions). The heap is
// counted by this program's own operator new, so it is exact and not blurred by freed memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "netrec/internal.h"
#include "netrec/netrec.h"
#include "recorder/recorder.h"

namespace {

using namespace std::chrono_literals;
using veq::Time;

constexpr std::uint32_t P = 5'000'000;
const Time T0 = Time::FromUnix(1'700'000'000);

std::atomic<std::int64_t> gHeld{0};  // bytes allocated through operator new and not yet freed

double heldMiB() { return static_cast<double>(gHeld.load()) / (1024 * 1024); }

std::vector<veq::baits::Store> stores() {
  std::string home = "C:\\Users\\alex\\AppData\\Local\\";
  std::vector<veq::baits::Store> out;
  for (auto app : {"Google\\Chrome", "Microsoft\\Edge", "BraveSoftware\\Brave-Browser", "Vivaldi", "Opera"})
    out.push_back({app, "your browser", "browser", home + app + "\\User Data", {"*/Login Data", "*/Cookies", "*/Web Data"}, {}});
  out.push_back({"ssh", "your SSH keys", "keys", "C:\\Users\\alex\\.ssh", {"id_*"}, {}});
  return out;
}

void NoteStore(benchmark::State& state) {
  Time now = T0;
  veq::recorder::Recorder rec([&] { return now; });
  std::uint32_t i = 0;
  for (auto _ : state) {
    // A thousand processes opening one file, again and again: rows are found and counted.
    rec.NoteStore("chrome", {T0.Add(std::chrono::milliseconds(i)), "C:\\u\\Default\\Login Data", P + (i % 1000), 1, T0, ""});
    ++i;
  }
}
BENCHMARK(NoteStore);

void Note(benchmark::State& state) {
  veq::recorder::Recorder rec([] { return T0; });
  rec.SetStores(stores(), [](std::string_view) { return false; });
  std::string path = "C:\\Users\\alex\\AppData\\Local\\Opera\\User Data\\Default\\Cookies";
  std::uint32_t i = 0;
  for (auto _ : state) rec.Note({T0, path, P + (i++ % 1000), 1, T0, ""});
}
BENCHMARK(Note);

void Send(benchmark::State& state) {
  veq::netrec::Record rec([] { return T0; });
  for (std::uint32_t p = 0; p < 1000; ++p) rec.Started(P + p, 1, T0, "C:\\x\\p.exe");
  auto to = *veq::platform::AddrPort::Parse("192.0.2.7:443");
  std::uint32_t i = 0;
  for (auto _ : state) {
    rec.Send(T0.Add(std::chrono::milliseconds(i)), P + (i % 1000), to, 1200, false, false);
    ++i;
  }
}
BENCHMARK(Send);

void Started(benchmark::State& state) {
  veq::netrec::Record rec([] { return T0; });
  std::uint32_t i = 0;
  for (auto _ : state) {
    // A start, and the exit of the life started 1000 starts ago; pids come round again.
    rec.StartedSeq(P + (i % 30'000), 1, T0.Add(std::chrono::seconds(i)), "\\Device\\HarddiskVolume3\\x\\p.exe", i + 1, 0);
    if (i >= 1000) rec.Exited(P + ((i - 1000) % 30'000), T0.Add(std::chrono::seconds(i - 1000)), T0.Add(std::chrono::seconds(i)));
    ++i;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(Started);

template <class T>
void put(std::string& b, T v) {
  char c[sizeof(T)];
  std::memcpy(c, &v, sizeof(T));
  b.append(c, sizeof(T));
}

void DecodeToRecord(benchmark::State& state) {
  veq::netrec::Record rec;
  veq::netrec::detail::Watcher w(rec, 1, nullptr, {});
  rec.Started(P, 1, veq::Now(), "p.exe");
  std::string data;
  put(data, P);
  put(data, std::uint32_t{1200});
  data += std::string("\xC0\x00\x02\x07", 4) + std::string(4, '\0') + std::string("\x01\xBB\xC3\x50", 4);
  veq::platform::EventRecord raw;
  raw.Header.ProviderID = veq::platform::kKernelNetworkProvider;
  raw.Header.ID = 10;
  raw.Header.TimeStamp = veq::ToFiletime(veq::Now());
  raw.UserData = data.data();
  raw.UserDataLength = static_cast<std::uint16_t>(data.size());
  veq::etw::EventRecord e(raw);
  for (auto _ : state) {
    raw.Header.TimeStamp += 10'000;  // 1 ms later each time
    w.event(e);
  }
}
BENCHMARK(DecodeToRecord);

void FlightRecorderFull(benchmark::State& state) {
  for (auto _ : state) {
    double before = heldMiB();
    auto rec = std::make_unique<veq::recorder::Recorder>([] { return T0; });
    for (std::uint32_t i = 0; i < 20'000; ++i)
      rec->NoteStore("chrome", {T0, fmt::format("C:\\Users\\alex\\AppData\\Local\\Google\\Chrome\\User Data\\Profile {}\\Login Data", i % 50),
                                P + i, 1, T0, "C:\\Program Files\\Some Vendor\\app.exe"});
    state.counters["MiB"] = heldMiB() - before;
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(FlightRecorderFull)->Iterations(1)->Unit(benchmark::kMillisecond);

void NetworkRecordFull(benchmark::State& state) {
  for (auto _ : state) {
    double before = heldMiB();
    auto rec = std::make_unique<veq::netrec::Record>([] { return T0; });
    for (std::uint32_t p = 0; p < 20'000; ++p) {
      rec->StartedSeq(P + p, 1, T0, "\\Device\\HarddiskVolume3\\Program Files\\App\\app.exe", p + 1, 0);
      for (int d = 0; d < 64; ++d) {
        auto to = veq::platform::AddrPort{veq::platform::IpAddr::V4({198, 51, static_cast<std::uint8_t>(d), 1}), 443};
        for (int b = 0; b < 8; ++b) rec->Send(T0.Add(std::chrono::seconds(2 * b)), P + p, to, 1000, false, false);
        if (d < 32) rec->Resolved(T0, P + p, fmt::format("host{}.example", d), {to.Addr});
      }
    }
    state.counters["MiB"] = heldMiB() - before;
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(NetworkRecordFull)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Every allocation of this program passes here: the size rides in front of the block.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  gHeld += static_cast<std::int64_t>(n);
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  gHeld -= static_cast<std::int64_t>(*p);
  std::free(p);
}
void operator delete(void* q, std::size_t) noexcept { operator delete(q); }

BENCHMARK_MAIN();
