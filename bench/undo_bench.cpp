// Ransomware undo: taking a copy of 1 GiB and 10 GiB of files on a btrfs machine root (root only:
// the time of the copy, the storage it uses at once and after a tenth of the files is rewritten),
// and planning over 100,000 files of which 10,000 changed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/btrfs_machine.h"
#include "platform/testing/machine_root.h"
#include "undo/plan.h"
#include "undo/system.h"
#include "undo/testing/fake.h"

namespace {

using namespace veq;

bool sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }

// A btrfs machine root with `gib` GiB of files in the person's Documents (64 MiB each).
struct BtrfsMachine {
  std::string dir, mount, docsHost;
  bool ok = false;
  explicit BtrfsMachine(int gib) {
    dir = veq::testing::MakeTempMachineRoot();
    mount = dir + "/mnt";
    ok = sh(fmt::format("mkdir '{}' && truncate -s {}G '{}/disk.img' && mkfs.btrfs -q '{}/disk.img' && "
                        "mount -o loop '{}/disk.img' '{}' && btrfs subvolume create '{}/drive_c' && btrfs quota enable '{}'",
                        mount, gib + 4, dir, dir, dir, mount, mount, mount));
    if (!ok) return;
    setenv("VEQ_MACHINE_ROOT", mount.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    platform::ResetMachineCache();
    ok = platform::EnsureMachine() && platform::AddAccount("ann", 1000, false);
    docsHost = mount + "/drive_c/Users/ann/Documents";
    ok = ok && sh(fmt::format("mkdir -p '{}' && for i in $(seq 1 {}); do fallocate -l 64M '{}/f$i.bin'; done && sync",
                              docsHost, gib * 16, docsHost));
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

}  // namespace

BENCHMARK_MAIN();
