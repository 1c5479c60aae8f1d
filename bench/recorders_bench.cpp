// The two memory-only recorders, in process:
//   NoteStore / Note     one audited read into the flight recorder (Note also finds its store)
//   Send / Started       one network report and one process start into the network record
//   DecodeToRecord       one TCP send report from its raw payload, through the watcher, into the record
//   FlightRecorderFull   the flight recorder filled to its cap (20 000 rows): the heap it holds
//   NetworkRecordFull/N  the network record filled to its count caps (20 000 running lives, each
//                        with 64 destinations of 9 bursts and 4 names for each of 32 addresses)
//                        with a heap cap of N MiB (0: none, as before the heap cap): the heap it holds
//   NetworkRecordHour/N  an hour of generated traffic (30 programs that run throughout, 3 short
//                        processes a second), pruned every 10 minutes as the watch does, with a
//                        heap cap of N MiB (0: none): the heap it holds at the end
// The per-event figures are medians over repetitions (--benchmark_repetitions). The heap is
// counted by this program's own operator new and the network record's own heap, so it is exact and
// not blurred by freed memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "netrec/internal.h"
#include "netrec/netrec.h"
#include "netrec/record_impl.h"
#include "recorder/recorder.h"

namespace {

using namespace std::chrono_literals;
using veq::Time;

constexpr std::uint32_t P = 5'000'000;
const Time T0 = Time::FromUnix(1'700'000'000);

std::atomic<std::int64_t> gHeld{0};  // bytes allocated through operator new and not yet freed

// What the recorders hold: the general heap, and the network record's lives in a heap of their own.
double heldMiB() {
  return static_cast<double>(gHeld.load() + static_cast<std::int64_t>(veq::netrec::detail::Kept::Heap().InUse())) /
         (1024 * 1024);
}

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
  const auto capMiB = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    double before = heldMiB();
    auto rec = std::make_unique<veq::netrec::Record>([] { return T0; });
    rec->SetCap(capMiB ? capMiB << 20 : SIZE_MAX);
    for (std::uint32_t p = 0; p < 20'000; ++p) {
      rec->StartedSeq(P + p, 1, T0, "\\Device\\HarddiskVolume3\\Program Files\\App\\app.exe", p + 1, 0);
      for (int d = 0; d < 64; ++d) {
        auto to = veq::platform::AddrPort{veq::platform::IpAddr::V4({198, 51, static_cast<std::uint8_t>(d), 1}), 443};
        for (int b = 0; b < 9; ++b) rec->Send(T0.Add(std::chrono::seconds(2 * b)), P + p, to, 1000, false, false);
        if (d < 32)
          for (int n = 0; n < 4; ++n) rec->Resolved(T0, P + p, fmt::format("host{}-{}.example", d, n), {to.Addr});
      }
    }
    state.counters["MiB"] = heldMiB() - before;
    state.counters["estMiB"] = static_cast<double>(rec->Status().Bytes) / (1024 * 1024);
    state.counters["lives"] = static_cast<double>(rec->Status().Procs);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(NetworkRecordFull)->Arg(0)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

void NetworkRecordHour(benchmark::State& state) {
  const auto capMiB = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    double before = heldMiB();
    Time now = T0;
    auto rec = std::make_unique<veq::netrec::Record>([&] { return now; });
    rec->SetCap(capMiB ? capMiB << 20 : SIZE_MAX);
    std::uint64_t seq = 1, events = 0;
    auto addr = [](std::uint32_t n) {
      return veq::platform::AddrPort{veq::platform::IpAddr::V4({203, 0, static_cast<std::uint8_t>(n >> 8),
                                                                static_cast<std::uint8_t>(n)}), 443};
    };
    // 30 programs that run throughout (browsers, chat, updaters), each sending 4 times a second
    // to one of 2000 places, looked up first.
    for (std::uint32_t p = 0; p < 30; ++p) rec->StartedSeq(P + p, 1, T0, "C:\\Program Files\\Browser\\browser.exe", seq++, 0);
    std::uint32_t next = 1000, draw = 12345;
    auto rnd = [&] { return draw = draw * 1103515245 + 12345, (draw >> 8); };
    std::vector<std::pair<std::uint32_t, Time>> short_;  // running short processes and their starts
    for (int tick = 0; tick < 3600 * 4; ++tick) {  // a quarter second each
      now = T0.Add(std::chrono::milliseconds(250 * tick));
      for (std::uint32_t p = 0; p < 30; ++p) {
        auto to = addr(rnd() % 2000);
        if (rnd() % 8 == 0) rec->Resolved(now, P + p, fmt::format("cdn{}.site{}.example.com", to.Addr.Bytes()[3], to.Addr.Bytes()[2]), {to.Addr});
        rec->Send(now, P + p, to, 1400, false, false);
        events += 2;
      }
      if (tick % 4 == 0)  // short processes: 3 a second, each sending to a few places, ending after 2 s
        for (int k = 0; k < 3; ++k) {
          std::uint32_t pid = P + next++;
          rec->StartedSeq(pid, P, now, "C:\\Tools\\build\\cl.exe", seq++, 1);
          for (std::uint32_t d = rnd() % 4; d > 0; --d) rec->Send(now, pid, addr(rnd() % 2000), 600, false, false);
          short_.emplace_back(pid, now);
          events += 4;
        }
      std::erase_if(short_, [&](auto& s) {
        if (now.Sub(s.second) < 2s) return false;
        rec->Exited(s.first, s.second, now);
        return true;
      });
      if (tick % (600 * 4) == 0) rec->Prune();
    }
    state.counters["MiB"] = heldMiB() - before;
    state.counters["estMiB"] = static_cast<double>(rec->Status().Bytes) / (1024 * 1024);
    state.counters["lives"] = static_cast<double>(rec->Status().Procs);
    state.counters["events"] = static_cast<double>(events);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(NetworkRecordHour)->Arg(0)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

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
