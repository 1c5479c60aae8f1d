// The autopsy's two streaming jobs, each beside its floor in the same run:
// - the address scanner over 100 MiB of memory-like bytes, fed in 1 MiB pieces, beside a plain
//   memchr pass over the same bytes (the first byte of the web-address needle, counted);
// - the memory image writing 200 MiB in 1 MiB pieces, beside a plain write of the same pieces to
//   a file in the same folder;
// - the whole autopsy with the command's tools (no recorders, no settle) of a frozen child with 50
//   threads and 200 MiB resident, memory image kept: the evidence folder written, README, record,
//   sample and image. Its image rate (MiB/s) stands beside the plain write's of the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "autopsy/autopsy.h"
#include "autopsy/internal.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/privfile.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"

namespace {

constexpr std::size_t kPiece = 1 << 20;

// Memory as a stealer's process holds it: zero pages, pointers and counters, compressed or
// encrypted blobs, ASCII and UTF-16LE text with the odd web address, in 4 KiB pages.
const std::vector<std::uint8_t>& memoryLike() {
  static const std::vector<std::uint8_t> bytes = [] {
    constexpr std::size_t kSize = 100 * kPiece;
    std::vector<std::uint8_t> b(kSize);
    std::mt19937_64 g(42);
    const std::string words =
        "the of and to in is that for it with as was on be at by this have from or one had not but what all were "
        "when we there can an your which their said if do will each about how up out them then she many some so "
        "these would other into has more her two like him see time could no make than first been its who now ";
    for (std::size_t page = 0; page < kSize; page += 4096) {
      auto* p = b.data() + page;
      switch (g() % 10) {
        case 0:
        case 1:
        case 2:  // zeros
          break;
        case 3:
        case 4: {  // pointers and small numbers
          for (std::size_t i = 0; i < 4096; i += 8) {
            std::uint64_t v = (g() % 3 == 0) ? (0x00007f0000000000ull | (g() & 0xffffffffff)) : g() % 4096;
            std::memcpy(p + i, &v, 8);
          }
          break;
        }
        case 5:
        case 6:  // random
          for (std::size_t i = 0; i < 4096; i += 8) {
            std::uint64_t v = g();
            std::memcpy(p + i, &v, 8);
          }
          break;
        case 7:
        case 8: {  // ASCII text
          std::string t;
          while (t.size() < 4096) {
            std::size_t at = g() % (words.size() - 40);
            t += words.substr(at, 40);
            if (g() % 20 == 0) t += " https://cdn" + std::to_string(g() % 1000) + ".example.com/a/b?c=d ";
          }
          std::memcpy(p, t.data(), 4096);
          break;
        }
        default: {  // UTF-16LE text
          for (std::size_t i = 0; i + 1 < 4096; i += 2) {
            p[i] = static_cast<std::uint8_t>(words[(page / 2 + i / 2) % words.size()]);
            p[i + 1] = 0;
          }
        }
      }
    }
    return b;
  }();
  return bytes;
}

void BM_Scanner(benchmark::State& state) {
  const auto& mem = memoryLike();
  std::size_t found = 0;
  for (auto _ : state) {
    veq::autopsy::Scanner s;
    for (std::size_t at = 0; at < mem.size(); at += kPiece) s.Feed(std::span(mem).subspan(at, kPiece));
    found = s.Found().size();
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mem.size()));
}
BENCHMARK(BM_Scanner)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MemchrPass(benchmark::State& state) {
  const auto& mem = memoryLike();
  for (auto _ : state) {
    std::size_t hits = 0;
    for (std::size_t at = 0; at < mem.size(); at += kPiece) {
      const auto* p = mem.data() + at;
      const auto* end = p + kPiece;
      while (const void* h = std::memchr(p, 'h', static_cast<std::size_t>(end - p))) {
        ++hits;
        p = static_cast<const std::uint8_t*>(h) + 1;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * memoryLike().size()));
}
BENCHMARK(BM_MemchrPass)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A machine root of its own for the writes, removed at the end.
struct Machine {
  std::string root = veq::testing::MakeTempMachineRoot();
  Machine() {
    // A failure of either shows as the benchmark's failed write.
    (void)veq::platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", root);
    veq::platform::ResetMachineCache();
    (void)veq::platform::EnsureMachine();
  }
  ~Machine() { veq::testing::RemoveTree(root); }
};

constexpr int kImagePieces = 200;

void BM_ImageWrite(benchmark::State& state) {
  Machine m;
  const auto& mem = memoryLike();
  for (auto _ : state) {
    veq::autopsy::detail::memImage image("C:\\evidence\\a\\memory", 4242);
    for (int i = 0; i < kImagePieces; ++i)
      image.write(0x10000 + static_cast<std::uint64_t>(i) * kPiece, std::span(mem).subspan(i % 100 * kPiece, kPiece));
    if (!image.close()) state.SkipWithError("the image could not be written");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImagePieces * kPiece);
}
// Page-cache writes on a shared machine vary a lot; the least of many runs is the fair figure.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_ImageWrite)->Unit(benchmark::kMillisecond)->Repetitions(15)->ComputeStatistics("min", least)
    ->ReportAggregatesOnly(true);

void BM_PlainWrite(benchmark::State& state) {
  Machine m;
  const auto& mem = memoryLike();
  (void)veq::platform::MkdirAllPrivate("C:\\evidence\\a\\memory");  // else the create below fails and says so
  for (auto _ : state) {
    auto f = veq::platform::CreatePrivateFile("C:\\evidence\\a\\memory\\plain.bin");
    if (!f) {
      state.SkipWithError("could not create the file");
      break;
    }
    for (int i = 0; i < kImagePieces; ++i) {
      std::string_view piece(reinterpret_cast<const char*>(mem.data()) + i % 100 * kPiece, kPiece);
      while (!piece.empty()) {
        auto n = veq::platform::WriteHandle(*f, piece);
        if (!n) break;
        piece.remove_prefix(*n);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImagePieces * kPiece);
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Repetitions(15)->ComputeStatistics("min", least)
    ->ReportAggregatesOnly(true);

// The child: 50 threads, 200 MiB written heap, frozen for the whole run.
void BM_AutopsyOfAFrozenChild(benchmark::State& state) {
  Machine m;
  veq::testing::ChildProcess child;
  if (!child.Start({VEQ_PROC_CHILD, "heavy", "50", "200"}) || !child.ReadLine(std::chrono::minutes(2))) {
    state.SkipWithError("the child did not start");
    return;
  }
  if (!veq::procinfo::Suspend(child.pid())) {
    state.SkipWithError("the child could not be frozen");
    return;
  }
  veq::autopsy::Case c;
  c.PID = child.pid();
  if (auto image = veq::procinfo::ImagePath(child.pid())) c.Image = *image;  // the sample is kept too
  c.Frozen = {child.pid()};
  c.BaitAt = veq::Now();
  auto tools = veq::autopsy::SystemHooks();
  tools.EvidenceRoot = "C:\\evidence";
  tools.TakeMemoryImage = true;
  int n = 0;
  std::int64_t scanned = 0;
  for (auto _ : state) {
    c.AlertID = fmt::format("20260101-000000-{:04x}", n++);
    auto a = veq::autopsy::Run(c, tools);
    state.PauseTiming();
    scanned = a.MemoryScanned;
    if (!a.MemoryImage || a.Evidence.empty()) state.SkipWithError("no memory image kept");
    (void)veq::platform::RemoveAll(tools.EvidenceRoot);  // 200 MiB a run
    state.ResumeTiming();
  }
  state.counters["scanned_MiB"] = static_cast<double>(scanned) / kPiece;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * scanned);
  (void)veq::procinfo::Resume(child.pid());  // the child is ended with the benchmark either way
}
BENCHMARK(BM_AutopsyOfAFrozenChild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
