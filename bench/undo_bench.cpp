// Ransomware undo: taking a copy of 1 GiB and 10 GiB of files on a btrfs machine root (root only:
// the time of the copy, the storage it uses at once and after a tenth of the files is rewritten);
// planning over 100,000 files of which 10,000 changed, from fakes and from an alert over real
// folders; and restoring 1 GiB from a snapshot beside `cp --reflink=never` of the same files to the
// same disk (root only).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/btrfs_machine.h"
#include "platform/testing/machine_root.h"
#include "base/timex.h"
#include "undo/plan.h"
#include "undo/planfor.h"
#include "undo/restore.h"
#include "undo/system.h"
#include "undo/testing/fake.h"

namespace {

using namespace veq;

bool sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

// A btrfs machine root with `gib` GiB of files in the person's Documents (64 MiB each).
struct BtrfsMachine {
  std::string dir, mount, docsHost, sid;
  bool ok = false;
  // `fill`: the GiB come as 64 MiB files; else Documents is left empty.
  explicit BtrfsMachine(int gib, bool fill = true) {
    dir = veq::testing::MakeTempMachineRoot();
    mount = dir + "/mnt";
    ok = sh(fmt::format("mkdir '{}' && truncate -s {}G '{}/disk.img' && mkfs.btrfs -q '{}/disk.img' && "
                        "mount -o loop '{}/disk.img' '{}' && btrfs subvolume create '{}/drive_c' && btrfs quota enable '{}'",
                        mount, gib + 4, dir, dir, dir, mount, mount, mount));
    if (!ok) return;
    setenv("VEQ_MACHINE_ROOT", mount.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    platform::ResetMachineCache();
    auto ann = platform::EnsureMachine() ? platform::AddAccount("ann", 1000, false)
                                          : Result<platform::ModelAccount>(Fail("no machine"));
    ok = static_cast<bool>(ann);
    if (ann) sid = ann->sid.str();
    docsHost = mount + "/drive_c/Users/ann/Documents";
    ok = ok && sh(fmt::format("mkdir -p '{}' && for i in $(seq 1 {}); do fallocate -l 64M '{}/f$i.bin'; done && sync",
                              docsHost, fill ? gib * 16 : 0, docsHost));
  }
  ~BtrfsMachine() {
    // A file the platform still holds open keeps the mount busy: it goes once nothing uses it.
    if (!sh(fmt::format("umount '{}'", mount))) sh(fmt::format("umount -l '{}'", mount));
    veq::testing::RemoveTree(dir);
    unsetenv("VEQ_MACHINE_ROOT");
    platform::ResetMachineCache();
  }
};

void BM_TakeCopy(benchmark::State& state) {
  if (auto why = veq::testing::BtrfsUnavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  int gib = static_cast<int>(state.range(0));
  BtrfsMachine m(gib);
  if (!m.ok) return state.SkipWithError("the btrfs machine root could not be made");
  auto& sys = undo::WindowsSystem();
  auto volume = sys.VolumeOf("C:\\Users\\ann");
  std::int64_t usedAtOnce = 0, usedAfter = 0;
  for (auto _ : state) {
    auto c = sys.Create(*volume);
    if (!c) return state.SkipWithError(c.error().message().c_str());
    state.PauseTiming();
    usedAtOnce = sys.Space(*volume).Space.Used;
    // A tenth of the files written anew, in place.
    sh(fmt::format("for i in $(seq 1 {}); do dd if=/dev/zero of='{}/f$i.bin' bs=1M count=64 conv=notrunc; done; sync",
                   gib * 16 / 10, m.docsHost));
    usedAfter = sys.Space(*volume).Space.Used;
    (void)sys.Delete(*c);
    state.ResumeTiming();
  }
  state.counters["used_at_once_MiB"] = static_cast<double>(usedAtOnce) / (1 << 20);
  state.counters["used_after_10pct_MiB"] = static_cast<double>(usedAfter) / (1 << 20);
}
BENCHMARK(BM_TakeCopy)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 folders of 1,000 files; every tenth file changed while the program ran, its head scrambled.
void BM_MakePlan(benchmark::State& state) {
  std::string root = veq::testing::MakeTempMachineRoot();
  setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
  setenv("VEQ_EMPTY_IMAGE", "1", 1);
  platform::ResetMachineCache();
  const std::string live = "C:\\Users\\ann", copy = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\Users\\ann";
  (void)platform::MkdirAll(live);
  Time from = Time::FromUnix(1'800'000'000), to = from.Add(std::chrono::minutes(10));
  Time old = from.Add(-std::chrono::hours(48));
  std::map<std::string, undo::Listing> folders;
  std::map<std::string, std::string> heads;
  std::string text(4096, 't'), noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
  auto add = [](undo::Listing& l, std::string name, bool dir, Time mod) {
    undo::Meta m;
    m.Name = std::move(name);
    m.Dir = dir;
    m.Regular = !dir;
    m.Size = dir ? 0 : 4096;
    m.Mod = mod;
    l.Entries.push_back(std::move(m));
  };
  for (int d = 0; d < 100; ++d) {
    std::string name = fmt::format("folder{}", d);
    add(folders[live], name, true, old);
    add(folders[copy], name, true, old);
    for (int f = 0; f < 1000; ++f) {
      std::string file = fmt::format("doc{}.txt", f);
      bool changed = f % 10 == 0;
      add(folders[live + "\\" + name], file, false, changed ? from.Add(std::chrono::minutes(1)) : old);
      add(folders[copy + "\\" + name], file, false, old);
      if (changed) {
        heads[live + "\\" + name + "\\" + file] = noise;
        heads[copy + "\\" + name + "\\" + file] = text;
      }
    }
  }
  undo::testing::FakeReader reader(live, copy);
  undo::Copy c{"{C}", "v", "", old, true, "VEQ"};
  std::int64_t restore = 0;
  for (auto _ : state) {
    undo::PlanInput in;
    in.Roots = {live};
    in.From = from;
    in.To = to;
    in.OpenCopy = [&](std::string_view) { return undo::CopyFor{&reader, c}; };
    in.ListFolder = [&](std::string_view f) { return folders[std::string(f)]; };
    in.ReadHead = [&](std::string_view p) -> Result<std::string> { return heads[std::string(p)]; };
    undo::Plan plan;
    undo::MakePlan(plan, std::move(in));
    restore = plan.Counts.Restore;
  }
  state.counters["restore"] = static_cast<double>(restore);
  veq::testing::RemoveTree(root);
  unsetenv("VEQ_MACHINE_ROOT");
  platform::ResetMachineCache();
}
BENCHMARK(BM_MakePlan)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service's road from an alert: the window of a program caught writing, the copy from before
// it chosen and opened, and 100 real folders of 1,000 files of 4 KiB compared with the copy's view
// of them; every tenth file was scrambled while the program ran.
void BM_PlanForAlert(benchmark::State& state) {
  auto root = veq::testing::UseTempMachine();
  if (!root) return state.SkipWithError(root.error().message().c_str());
  const std::string profile = "C:\\Users\\ann", view = "C:\\snap1\\Users\\ann", vol = "\\\\?\\Volume{c}\\";
  auto liveHost = platform::HostPath(profile), viewHost = platform::HostPath(view);
  if (!liveHost || !viewHost) return state.SkipWithError("no host paths");
  namespace fs = std::filesystem;
  std::string text(4096, 't'), noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 2654435761u) >> 13);
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(fmt::format("{}/Documents/folder{}", *viewHost, d));
    for (int f = 0; f < 1000; ++f) std::ofstream(fmt::format("{}/Documents/folder{}/doc{}.txt", *viewHost, d, f)) << text;
  }
  // The person's files as the copy keeps them, times and all; then the copy is "taken".
  fs::create_directories(*liveHost);
  if (!sh(fmt::format("cp -a '{}/Documents' '{}/Documents'", *viewHost, *liveHost)))
    return state.SkipWithError("the files could not be copied");
  Time copied = Now();
  // File times come from a coarse clock: keep the scrambling clearly after the copy.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 1000; f += 10) std::ofstream(fmt::format("{}/Documents/folder{}/doc{}.txt", *liveHost, d, f)) << noise;
  Time caught = Now();

  undo::testing::FakeSystem sys;
  sys.volumeOf[profile] = vol;
  undo::Copy c{"{c1}", vol, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1", copied, true, "VEQ"};
  sys.listed[vol] = {c};
  sys.views[c.ID] = {profile, view};
  config::Config cfg;
  cfg.User.Profile = profile;
  alerts::Alert a;
  a.ID = "20270115-080000-abcd";
  a.Time = caught;
  a.Kind = "write";
  a.Tier = "critical";
  a.Process = alerts::Process{};
  a.Process->PID = 4242;
  a.Process->Image = "C:\\Users\\ann\\Downloads\\locker.exe";
  alerts::ActionResult freeze;
  freeze.Action = "freeze";
  freeze.OK = true;
  freeze.Time = caught;
  a.Actions = {freeze};
  std::int64_t restore = 0, scanned = 0;
  // The time column counts the benchmark's own thread; the planner lists folders on more.
  double cpuAll = 0;
  auto processCPU = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  for (auto _ : state) {
    double before = processCPU();
    auto got = undo::PlanFor(sys, cfg, nullptr, &a, "", {}, caught.Add(std::chrono::hours(1)), nullptr);
    cpuAll += processCPU() - before;
    if (got.err || !got.plan) return state.SkipWithError(got.err ? got.err->message().c_str() : "no plan");
    restore = got.plan->Counts.Restore;
    scanned = got.plan->Scanned;
  }
  state.counters["restore"] = static_cast<double>(restore);
  state.counters["scanned"] = static_cast<double>(scanned);
  state.counters["cpu_all_threads_ms"] = benchmark::Counter(cpuAll, benchmark::Counter::kAvgIterations);
  veq::testing::RemoveTree(*root);
  unsetenv("VEQ_MACHINE_ROOT");
  platform::ResetMachineCache();
}
BENCHMARK(BM_PlanForAlert)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two sets in the person's Documents on a btrfs machine root, "ones" of 1,000 files of 1 MiB and
// "big" of 4 of 256 MiB, and a copy of them taken.
struct RestoreDisk {
  BtrfsMachine m{4, false};
  undo::System& sys = undo::WindowsSystem();
  undo::Copy copy;
  undo::Readers readers;
  std::string why;  // empty when ready
  RestoreDisk() {
    if (!m.ok) {
      why = "the btrfs machine root could not be made";
      return;
    }
    if (!sh(fmt::format("cd '{}' && mkdir ones big && for i in $(seq 1 1000); do head -c 1M /dev/urandom >ones/f$i.bin; done && "
                        "for i in 1 2 3 4; do head -c 256M /dev/urandom >big/f$i.bin; done && chown -R 1000:1000 .. && sync",
                        m.docsHost))) {
      why = "the files could not be written";
      return;
    }
    auto volume = sys.VolumeOf("C:\\Users\\ann");
    auto c = volume ? sys.Create(*volume) : Result<undo::Copy>(Fail(volume.error()));
    if (!c) {
      why = c.error().message();
      return;
    }
    copy = *c;
    auto r = sys.Open(copy);
    if (!r) {
      why = r.error().message();
      return;
    }
    readers[copy.ID] = std::move(*r);
  }
  std::string folder(std::string_view set) const { return fmt::format("C:\\Users\\ann\\Documents\\{}", set); }
  std::string copyHost(std::string_view set) const {
    return platform::HostPath(readers.at(copy.ID)->Path(folder(set))).value_or("");
  }
};

// Restoring one set after the program deleted it, beside `cp --reflink=never` of the same files
// from the same snapshot to the same disk (then synced: a restore flushes every file it writes).
// Both read the snapshot from the page cache.
void BM_Restore1GiB(benchmark::State& state) {
  if (auto why = veq::testing::BtrfsUnavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  static RestoreDisk disk;
  if (!disk.why.empty()) return state.SkipWithError(disk.why.c_str());
  const char* set = state.range(0) ? "big" : "ones";
  bool peer = state.range(1) != 0;
  std::string live = disk.folder(set), liveHost = disk.m.docsHost + "/" + set, fromHost = disk.copyHost(set);
  std::string peerHost = disk.m.mount + "/drive_c/peer";
  const std::int64_t files = state.range(0) ? 4 : 1000, bytes = state.range(0) ? std::int64_t{1} << 30 : 1000 << 20;
  for (auto _ : state) {
    state.PauseTiming();
    sh(fmt::format("rm -rf '{}' '{}'/*; sync; cat '{}'/* >/dev/null", peerHost, liveHost, fromHost));
    if (peer) {
      state.ResumeTiming();
      if (!sh(fmt::format("cp -r --reflink=never '{}' '{}' && sync -f '{}'", fromHost, peerHost, peerHost)))
        return state.SkipWithError("cp failed");
      continue;
    }
    undo::PlanInput in;
    in.Roots = {live};
    in.SID = disk.m.sid;
    in.From = disk.copy.Created;
    in.To = Now().Add(std::chrono::seconds(1));
    in.OpenCopy = [&](std::string_view) { return undo::CopyFor{disk.readers.at(disk.copy.ID).get(), disk.copy}; };
    undo::Plan plan;
    undo::MakePlan(plan, std::move(in));
    if (plan.Counts.Restore != files) return state.SkipWithError(fmt::format("{} files planned", plan.Counts.Restore).c_str());
    state.ResumeTiming();
    auto out = undo::Restore(plan, disk.readers, nullptr, disk.m.sid, false, 1, nullptr);
    if (!out.Failed.empty() || out.Bytes != bytes)
      return state.SkipWithError(fmt::format("{} failed, {} bytes", out.Failed.size(), out.Bytes).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_Restore1GiB)
    ->ArgNames({"big", "cp"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
