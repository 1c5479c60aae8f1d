// The filtering-platform model in force: filters rendered into one nftables table of the calling
// thread's network namespace, programs told apart by the cgroups of their processes.
#include <dirent.h>
#include <nftables/libnftables.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "platform/library.h"
#include "platform/linux/process_proc.h"
#include "platform/linux/wfp_internal.h"
#include "platform/machine.h"
#include "platform/ntfile.h"

namespace veq::platform::linux_impl {
namespace {

constexpr std::string_view kTable = "vequell";
constexpr std::string_view kProgramsFolder = "/veq-wfp";
constexpr std::string_view kHoldsFolder = "/veq-holds/";

Error cantEnforce(std::string_view why) {
  return Error(fmt::format("the filtering platform can't enforce its rules here: {}", why), codes::kAccessDenied);
}

// libnftables, and the netlink, JSON and number libraries it needs in turn, is loaded with the
// first rule set: most processes, the service left alone among them, never render one.
struct NftLibrary : LibraryTable {
  LibraryFunction<decltype(::nft_ctx_new)> ctx_new{*this, "nft_ctx_new"};
  LibraryFunction<decltype(::nft_ctx_free)> ctx_free{*this, "nft_ctx_free"};
  LibraryFunction<decltype(::nft_ctx_buffer_output)> ctx_buffer_output{*this, "nft_ctx_buffer_output"};
  LibraryFunction<decltype(::nft_ctx_buffer_error)> ctx_buffer_error{*this, "nft_ctx_buffer_error"};
  LibraryFunction<decltype(::nft_run_cmd_from_buffer)> run_cmd_from_buffer{*this, "nft_run_cmd_from_buffer"};
  LibraryFunction<decltype(::nft_ctx_get_output_buffer)> ctx_get_output_buffer{*this, "nft_ctx_get_output_buffer"};
  LibraryFunction<decltype(::nft_ctx_get_error_buffer)> ctx_get_error_buffer{*this, "nft_ctx_get_error_buffer"};
};
NftLibrary libnftables;  // its functions, once loadNft succeeded

// Loads libnftables once; later calls give the first one's outcome.
Status loadNft() { return libnftables.Load("libnftables.so.1"); }

// libnftables keeps process-wide state of its own: one run at a time.
std::mutex g_nftMu;

Result<std::string> runNft(const std::string& text) {
  if (auto loaded = loadNft(); !loaded) return Fail(cantEnforce(loaded.error().message()));
  std::lock_guard lock(g_nftMu);
  nft_ctx* ctx = libnftables.ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) return Fail(cantEnforce("nftables is not available"));
  libnftables.ctx_buffer_output(ctx);
  libnftables.ctx_buffer_error(ctx);
  int rc = libnftables.run_cmd_from_buffer(ctx, text.c_str());
  const char* out = libnftables.ctx_get_output_buffer(ctx);
  const char* err = libnftables.ctx_get_error_buffer(ctx);
  std::string output = out ? out : "";
  std::string error = err ? err : "";
  libnftables.ctx_free(ctx);
  if (rc != 0) return Fail(cantEnforce(str::TrimSpace(error.substr(0, error.find('\n')))));
  return output;
}

// Whether the calling thread shares the network namespace of its process and of every ancestor
// this process may look at: then it is the machine's own (or its sandbox's), where the person's
// connection lives. A namespace that a test or a demo made sits below one of them.
bool ownNamespace() {
  struct stat mine;
  if (stat("/proc/thread-self/ns/net", &mine) != 0) return true;
  std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  for (int depth = 0; pid > 0 && depth < 64; ++depth) {
    struct stat theirs;
    if (stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &theirs) != 0) break;
    if (theirs.st_ino != mine.st_ino || theirs.st_dev != mine.st_dev) return false;
    auto st = ReadProcStat(pid);
    if (!st) break;
    pid = st->ppid;
  }
  return true;
}

// The cgroup of a process below the cgroup2 mount ("/" for its root), "" when unknown.
std::string cgroupOf(std::uint32_t pid) {
  auto text = ReadSmallFile(fmt::format("/proc/{}/cgroup", pid));
  if (!text) return "";
  for (const auto& line : str::Split(*text, "\n"))
    if (line.starts_with("0::")) return line.substr(3);
  return "";
}

bool moveInto(const std::string& folder, std::uint32_t pid) {
  // may follow links: a control file of the cgroup tree, which only root changes.
  FILE* f = std::fopen((folder + "/cgroup.procs").c_str(), "we");
  if (!f) return false;
  bool ok = std::fprintf(f, "%u", pid) > 0;
  return std::fclose(f) == 0 && ok;
}

// The lower-case NT path of a host file, "" when it has none.
std::string ntPathOf(const std::string& host) {
  std::string win = WinPathOf(host);
  if (str::HasPrefixFold(win, "\\\\?\\GLOBALROOT")) return str::ToLower(win.substr(13));
  if (win.size() < 3 || win[1] != ':') return "";
  auto device = QueryDosDevice(win[0]);
  if (!device) return "";
  return str::ToLower(*device + win.substr(2));
}

// Each machine root keeps its programs' cgroups in a folder of its own: another root's clean-up
// (a second service, a test beside this one) must never remove a folder this one's held processes
// go back to when let go.
std::string rootFolder() {
  return fmt::format("{}/r-{}", kProgramsFolder, Sha256Hex(MachineRoot()).substr(0, 12));
}

std::string programFolder(std::string_view appId) {
  return fmt::format("{}/p-{}", rootFolder(), Sha256Hex(appId).substr(0, 16));
}

int levelOf(std::string_view rel) {
  int n = 0;
  for (const auto& part : str::Split(rel, "/"))
    if (!part.empty()) ++n;
  return n;
}

// nftables finds a cgroup by a path below /sys/fs/cgroup; a mount elsewhere is reached through "..".
std::string nftPath(const std::string& mount, const std::string& rel) {
  std::string full = mount + rel;
  constexpr std::string_view kBase = "/sys/fs/cgroup/";
  if (full.starts_with(kBase)) return full.substr(kBase.size());
  return "../../.." + full;
}

struct Running {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::string appId;
  std::string cgroup;
};

std::vector<Running> runningPrograms(const std::set<std::string>& appIds) {
  std::vector<Running> out;
  for (std::uint32_t pid : NumericEntries("/proc")) {
    auto exe = ReadExe(pid);
    if (!exe) continue;
    std::string id = ntPathOf(*exe);
    if (!appIds.count(id)) continue;
    auto st = ReadProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    out.push_back({pid, st->startTicks, id, cgroupOf(pid)});
  }
  return out;
}

// Where a process that a program's cgroup holds without running that program goes: where the
// nearest moved ancestor came from (it was started inside the cgroup by a blocked program), else
// the top of the hierarchy.
std::string homeOf(std::uint32_t pid, const std::vector<WfpMoved>& moved) {
  std::uint32_t at = pid;
  for (int depth = 0; at > 1 && depth < 64; ++depth) {
    auto st = ReadProcStat(at);
    if (!st) break;
    for (const auto& m : moved)
      if (m.pid == at && m.start == st->startTicks) return m.from;
    at = st->ppid;
  }
  return "/";
}

// Sends out of this root's program cgroups every process that does not run a named program: a
// block is the program's, and what a blocked program started (a shell's next command, another
// shell) inherited its cgroup without being that program.
void releaseStrays(const std::string& mount, const std::set<std::uint32_t>& wantedPids,
                   const std::vector<WfpMoved>& moved) {
  const std::string own = rootFolder();
  DIR* d = opendir((mount + own).c_str());
  if (!d) return;
  std::vector<std::string> folders;
  while (dirent* e = readdir(d))
    if (e->d_name[0] == 'p') folders.push_back(mount + own + "/" + e->d_name);
  closedir(d);
  for (const auto& folder : folders) {
    auto procs = ReadSmallFile(folder + "/cgroup.procs");
    if (!procs) continue;
    for (const auto& line : str::Split(*procs, "\n")) {
      auto pid = codec::ParseNumber<std::uint32_t>(str::TrimSpace(line));
      if (!pid || *pid == 0 || wantedPids.count(*pid)) continue;
      const std::string home = homeOf(*pid, moved);
      if (!moveInto(mount + (home == "/" ? "" : home), *pid)) (void)moveInto(mount, *pid);
    }
  }
}

// Puts each running process of a named program into a cgroup that a rule can name, and lets the
// ones that no rule names any more go back where they came from. Gives the cgroups per program.
std::map<std::string, std::set<std::string>> placePrograms(const std::string& mount,
                                                           const std::set<std::string>& appIds,
                                                           std::vector<WfpMoved>& moved) {
  std::map<std::string, std::set<std::string>> groups;
  std::set<std::uint32_t> wantedPids;
  for (const Running& r : runningPrograms(appIds)) {
    wantedPids.insert(r.pid);
    std::string folder = programFolder(r.appId);
    if (r.cgroup.starts_with(kHoldsFolder) || r.cgroup == folder) {
      groups[r.appId].insert(r.cgroup);
      continue;
    }
    if (mkdir((mount + std::string(kProgramsFolder)).c_str(), 0755) != 0 && errno != EEXIST) continue;
    if (mkdir((mount + rootFolder()).c_str(), 0755) != 0 && errno != EEXIST) continue;
    if (mkdir((mount + folder).c_str(), 0755) != 0 && errno != EEXIST) continue;
    if (!moveInto(mount + folder, r.pid)) continue;
    groups[r.appId].insert(folder);
    bool known = std::any_of(moved.begin(), moved.end(),
                             [&](const WfpMoved& m) { return m.pid == r.pid && m.start == r.start; });
    if (!known && !r.cgroup.starts_with(kProgramsFolder)) moved.push_back({r.pid, r.start, r.cgroup});
  }
  releaseStrays(mount, wantedPids, moved);
  // Processes no rule names any more go back; one held meanwhile is looked at again when its job
  // closes (the job puts it back into the program's cgroup first).
  std::erase_if(moved, [&](const WfpMoved& m) {
    if (wantedPids.count(m.pid)) return false;
    auto st = ReadProcStat(m.pid);
    if (!st || st->startTicks != m.start || st->state == 'Z') return true;
    std::string now = cgroupOf(m.pid);
    if (now.starts_with(kHoldsFolder)) return false;
    if (now.starts_with(std::string(kProgramsFolder) + "/")) {
      std::string to = mount + (m.from == "/" ? "" : m.from);
      if (!moveInto(to, m.pid)) (void)moveInto(mount, m.pid);
    }
    return true;
  });
  // Folders of programs nobody runs under any more; while a moved process sits in a job, its
  // job puts it back into its program's folder when it closes, so the folders stay till then.
  if (!moved.empty() && std::any_of(moved.begin(), moved.end(), [&](const WfpMoved& m) {
        return !wantedPids.count(m.pid);
      }))
    return groups;
  std::set<std::string> keep;
  for (const auto& [id, set] : groups) keep.insert(programFolder(id));
  const std::string own = rootFolder();
  if (DIR* d = opendir((mount + own).c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
      if (e->d_name[0] == 'p') names.emplace_back(e->d_name);
    closedir(d);
    for (const auto& n : names) {
      std::string rel = own + "/" + n;
      if (!keep.count(rel)) rmdir((mount + rel).c_str());  // fails while a process is in it
    }
    if (keep.empty()) rmdir((mount + own).c_str());
  }
  return groups;
}

std::string ruleText(const WfpRule& r, std::string_view match) {
  return fmt::format("    meta nfproto {} {}{} comment \"filter {}\"\n", r.v6 ? "ipv6" : "ipv4", match,
                     r.permit ? "accept" : "reject", r.id);
}

}  // namespace

bool FiltersFollowAny(const std::vector<WfpRule>& rules, const std::vector<WfpMoved>& moved,
                      const std::vector<std::uint32_t>& pids) {
  std::set<std::string> appIds;
  for (const auto& r : rules)
    if (r.match == WfpRule::Match::kAppId) appIds.insert(r.appId);
  for (std::uint32_t pid : pids) {
    if (std::any_of(moved.begin(), moved.end(), [&](const WfpMoved& m) { return m.pid == pid; })) return true;
    if (appIds.empty()) continue;
    if (auto exe = ReadExe(pid); exe && appIds.count(ntPathOf(*exe))) return true;
  }
  return false;
}

bool WfpMayCutAll() {
  if (!ownNamespace()) return true;
  return access((MachineRoot() + "/wfp/allow-host-isolation").c_str(), F_OK) == 0;
}

Status RenderWfp(const std::vector<WfpRule>& rules, std::vector<WfpMoved>& moved) {
  if (geteuid() != 0) return Fail(cantEnforce("it needs root"));
  std::set<std::string> appIds;
  for (const auto& r : rules)
    if (r.match == WfpRule::Match::kAppId) appIds.insert(r.appId);
  std::string mount = Cgroup2Mount();
  if (!appIds.empty() && (mount.empty() || access(mount.c_str(), W_OK) != 0))
    return Fail(cantEnforce("programs are told apart by their cgroups, and there is no writable cgroup v2"));
  std::map<std::string, std::set<std::string>> groups;
  if (!mount.empty()) groups = placePrograms(mount, appIds, moved);

  std::vector<WfpRule> order = rules;
  std::stable_sort(order.begin(), order.end(), [](const WfpRule& a, const WfpRule& b) {
    if (a.subLayerWeight != b.subLayerWeight) return a.subLayerWeight > b.subLayerWeight;
    return a.weight > b.weight;
  });
  bool mayCutAll = WfpMayCutAll();
  std::string chains[2];  // connect, accept
  for (const auto& r : order) {
    std::string& chain = chains[r.connect ? 0 : 1];
    switch (r.match) {
      case WfpRule::Match::kAll:
        if (!r.permit && !mayCutAll) break;  // never cut the machine's own namespace off
        chain += ruleText(r, "");
        break;
      case WfpRule::Match::kLoopback:
        chain += ruleText(r, r.connect ? "oifname \"lo\" " : "iifname \"lo\" ");
        break;
      case WfpRule::Match::kAppId:
        // Inbound, only connections: an error answering the program's own attempt (the reject of
        // its connect, say) must reach it.
        for (const auto& rel : groups[r.appId])
          chain += ruleText(r, fmt::format("{}socket cgroupv2 level {} \"{}\" ", r.connect ? "" : "meta l4proto { tcp, udp } ",
                                           levelOf(rel), nftPath(mount, rel)));
        break;
    }
  }
  std::string text = fmt::format("table inet {0}\ndelete table inet {0}\n", kTable);
  if (!rules.empty()) {
    text += fmt::format(
        "table inet {} {{\n"
        "  chain ale_connect {{\n    type filter hook output priority 0; policy accept;\n{}  }}\n"
        "  chain ale_accept {{\n    type filter hook input priority 0; policy accept;\n{}  }}\n"
        "}}\n",
        kTable, chains[0], chains[1]);
  }
  auto run = runNft(text);
  if (!run) return Fail(run.error());
  return {};
}

Status KeepProgramGroupsWithProcess() {
  if (geteuid() != 0) return {};  // it puts no block in force: nothing to keep
  std::string mount = Cgroup2Mount();
  if (mount.empty()) return {};  // no program cgroups here: nothing a block could leave behind
  static std::mutex mu;
  static std::set<std::string> kept;  // the folders of this process's keepers
  std::lock_guard lock(mu);
  const std::string folder = mount + rootFolder();
  if (kept.count(folder)) return {};
  if (KeepFoldersWithProcess(mount, folder) < 0)
    return Fail(Error("the keeper of the program blocks did not start", codes::kNotEnoughMemory));
  kept.insert(folder);
  return {};
}

std::string WfpListTable() {
  auto out = runNft(fmt::format("list table inet {}", kTable));
  return out ? *out : "";
}

}  // namespace veq::platform::linux_impl
