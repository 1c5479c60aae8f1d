/*
 * Downloads a release's program with its companions, installs it over the command and the service
 * program, and tidies the updates folder. Download keeps the fetched bytes in memory until they
 * are checked, then writes them side by side under names derived from the program's path. Apply
 * finds the companions through the same names, checks them again, backs up, stops the service,
 * swaps the programs and starts it, going back to the backup when a copy or the start fails.
 * Installed paths, program copies and service control go through the Ops object behind
 * Operations().
 */
#include <fmt/format.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "install/app.h"
#include "install/programfiles.h"
#include "paths/paths.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "svcctl/svcctl.h"
#include "update/internal.h"

namespace veq::update {

namespace {

// Drops the extension first, so "veq-v1.1.0.exe" with ".pools.txt" gives "veq-v1.1.0.pools.txt".
// The folder part of the path is kept.
std::string Beside(std::string_view path, std::string_view ending) {
  if (str::HasSuffixFold(path, ".exe")) path.remove_suffix(4);
  return std::string(path) + std::string(ending);
}

std::string BaseName(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The release tag of a downloaded program's name, "veq-<tag>.exe".
std::string TagOf(std::string_view path) {
  std::string name = BaseName(path);
  if (!str::HasPrefixFold(name, "veq-") || !str::HasSuffixFold(name, ".exe")) return {};
  // The two fixed ends are four characters each and can't overlap, so the length is at least 8
  // here and the subtraction can't wrap. "veq-v1.1.0.exe" has 14 characters, which leaves 6 from
  // position 4: "v1.1.0".
  return name.substr(4, name.size() - 8);
}

void Say(const LogFn& log, std::string line) {
  if (log) log(line);
}

// Copies one file over the command and then the service program, stopping at the first failure.
Status CopyOverPrograms(std::string_view from) {
  // A failure on the service program leaves the command already replaced, so a caller that gets an
  // error must copy the backup over both.
  auto& ops = Operations();
  for (const std::string& target : {ops.InstalledCLI(), ops.InstalledService()})
    if (auto st = ops.CopyFile(from, target); !st) return Fail(st.error().Wrap(target));
  return {};
}

// The checks of the download, made again before anything is replaced: its checksum list signed
// by a release key, its digest in that list, and a version newer than the installed one.
Status Reverify(std::string_view file, std::string_view installed) {
  // The tag comes from the file's name, but it also picks the entry in the signed list. An older
  // program renamed to a newer tag is refused, since its bytes don't match that tag's digest.
  std::string tag = TagOf(file);
  if (!Updatable(tag)) return Failf("{} is not a release's program", BaseName(file));
  if (!Newer(installed, tag)) return Failf("{} is not newer than the installed {}", tag, installed);
  auto sums = platform::ReadFile(SumsBeside(file));
  if (!sums) return Fail(sums.error().Wrap("read its checksum list"));
  auto sig = platform::ReadFile(SigBeside(file));
  if (!sig) return Fail(sig.error().Wrap("read its signature"));
  if (auto st = VerifySignature(*sums, *sig); !st) return st;
  auto digest = lookup(*sums, AssetName(tag));
  if (!digest) return Fail(digest.error());
  auto bytes = platform::ReadFile(file);
  if (!bytes) return Fail(bytes.error());
  if (!hashIs(*bytes, *digest)) return Failf("{}: checksum mismatch, not installing", AssetName(tag));
  // The companions are installed too: they pass the same list.
  for (const auto& [path, name] : {std::pair{AppBeside(file), AppAssetName(tag)}, std::pair{PoolsBeside(file), std::string(kPoolsName)}}) {
    // Companions are optional, so a missing one is skipped; one that is present but not listed
    // stops the install.
    if (!platform::Exists(path)) continue;
    auto want = lookup(*sums, name);
    if (!want) return Fail(want.error());
    auto got = platform::ReadFile(path);
    if (!got) return Fail(got.error());
    if (!hashIs(*got, *want)) return Failf("{}: checksum mismatch, not installing", name);
  }
  return {};
}

}  // namespace

Ops DefaultOps() {
  Ops o;
  o.UpdatesDir = [] { return paths::InstallDir() + "\\updates"; };
  o.InstalledCLI = paths::InstalledCLI;
  o.InstalledService = paths::InstalledService;
  o.PoolsFile = paths::MinerPoolsFile;
  o.CopyFile = install::CopyFile;
  o.InstalledApp = paths::InstalledApp;
  o.AppWanted = install::AppWanted;
  o.InstallAppFile = install::InstallApp;
  o.StopService = [] { return svcctl::Stop(); };
  o.StartService = [] { return svcctl::Start(); };
  // Empty outside test builds: the system's trust and the host's own address.
  const auto build = buildinfo::Current();
  o.Trust.CAFile = build.UpdateCAFile;
  if (!build.UpdateConnectTo.empty()) o.Trust.ConnectTo = {build.UpdateConnectTo};
  return o;
}

// Built on the first call and shared from then on. The reference is mutable, so an override holds
// for later calls too.
Ops& Operations() {
  static Ops ops = DefaultOps();
  return ops;
}

std::string Dir() { return Operations().UpdatesDir(); }
// For "v1.1.0" this is "veq_v1.1.0_windows_amd64.exe", the name looked up in the checksum list. On
// disk the program is "veq-v1.1.0.exe" instead, the form TagOf parses.
std::string AssetName(std::string_view tag) { return fmt::format("veq_{}_{}_{}.exe", tag, "windows", "amd64"); }
std::string PoolsBeside(std::string_view path) { return Beside(path, ".pools.txt"); }
std::string AppBeside(std::string_view path) { return Beside(path, ".app.exe"); }
std::string SumsBeside(std::string_view path) { return Beside(path, ".sums.txt"); }
std::string SigBeside(std::string_view path) { return Beside(path, ".sums.txt.sig"); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\') out += '\\';
  return out + std::string(name);
}

// Writes to "<path>.part" and renames it once it is closed, so a failed write leaves the file
// already at the path as it was. Cleanup matches leftover ".part" names too.
Status writeFile(std::string_view path, std::string_view bytes, bool program) {
  std::string part = std::string(path) + ".part";
  // A program is written as one, so the hand-over can start it where files carry that mark.
  auto w = platform::FileWriter::Create(part, program ? platform::FileKind::Program : platform::FileKind::Data, false);
  if (!w) return Fail(w.error());
  if (auto st = w->Write(bytes); !st) return st;
  if (auto st = w->Close(); !st) return st;
  (void)platform::RemoveFile(path);  // absent is fine; a failure shows in the rename
  return platform::Rename(part, path);
}

Result<std::string> Download(const Context& ctx, const Release& r, std::string_view folder, std::string_view channel,
                             std::string_view running, const Progress& progress) {
  if (!Newer(running, r.Tag)) return Failf("refusing {}: it is not newer than the running {}", r.Tag, running);
  if (auto st = Allowed(channel, r); !st) return Fail(st.error());
  auto list = signedList(ctx, r);
  if (!list) return Fail(list.error());
  const std::string asset = AssetName(r.Tag);
  if (!lookup(list->Sums, asset)) return Failf("release {} has no {}", r.Tag, asset);
  // Progress is passed here alone, so it doesn't count the pool list or the app.
  auto program = fetchListed(ctx, r, list->Sums, asset, kProgramCap, progress);
  if (!program) return Fail(program.error());
  std::optional<std::string> pools;
  if (lookup(list->Sums, kPoolsName)) {
    auto got = fetchListed(ctx, r, list->Sums, kPoolsName, kListCap);
    if (!got) return Fail(got.error());
    pools = std::move(*got);
  }
  std::optional<std::string> app;
  // An empty asset name, an app that isn't wanted and a release without one are no error. Once the
  // app is asked for, though, its failure fails the whole download.
  if (std::string name = AppAssetName(r.Tag); !name.empty() && Operations().AppWanted() && lookup(list->Sums, name)) {
    auto got = fetchListed(ctx, r, list->Sums, name, kProgramCap);
    if (!got) return Fail(got.error());
    app = std::move(*got);
  }

  // Everything is verified: only now does anything reach the disk.
  if (auto st = platform::MkdirAll(folder); !st) return Fail(st.error());
  std::string path = joinPath(folder, "veq-" + r.Tag + ".exe");
  // The list and signature go first, so on a first download the program doesn't appear before the
  // files that Reverify needs beside it.
  if (auto st = writeFile(SumsBeside(path), list->Sums); !st) return Fail(st.error());
  if (auto st = writeFile(SigBeside(path), list->Sig); !st) return Fail(st.error());
  if (auto st = writeFile(path, *program, true); !st) return Fail(st.error());
  (void)platform::RemoveFile(PoolsBeside(path));  // a stale list from an earlier download of the tag
  if (pools)
    if (auto st = writeFile(PoolsBeside(path), *pools); !st) return Fail(st.error());
  (void)platform::RemoveFile(AppBeside(path));  // a stale app from an earlier download of the tag
  if (app)
    if (auto st = writeFile(AppBeside(path), *app, true); !st) return Fail(st.error());
  return path;
}

Result<std::string> Pools(const Context& ctx, std::string_view version) {
  auto rel = published(ctx, version);
  if (!rel) return Fail(rel.error());
  return fetchListed(ctx, rel->first, rel->second, kPoolsName, kListCap);
}

// Up to and including a failed StopService, an error returns with the installed programs
// untouched. Once the stop has succeeded, the paths below all call StartService.
Status Apply(std::string_view file, std::string_view installed, const LogFn& log) {
  auto& ops = Operations();
  const std::string dir = Dir();
  if (!paths::Under(file, dir)) return Failf("refusing to install {}: updates must come from {}", file, dir);
  if (auto st = Reverify(file, installed); !st) return Fail(st.error().Wrap(fmt::format("refusing to install {}", file)));

  // A backup left from an earlier update must never stand in for this one.
  const std::string rollback = joinPath(dir, "rollback.exe");
  if (auto st = platform::RemoveFile(rollback); !st && !Is(st.error(), codes::kFileNotFound))
    return Fail(st.error().Wrap("back up the current version"));
  bool backedUp = false;
  // One backup serves both programs, since an update puts the same bytes over each. Without an
  // installed service there is none, and backedUp stays false.
  if (platform::Exists(ops.InstalledService())) {
    if (auto st = ops.CopyFile(ops.InstalledService(), rollback); !st)
      return Fail(st.error().Wrap("back up the current version"));
    backedUp = true;
  }
  const std::string appFile = AppBeside(file);
  const std::string appBackup = joinPath(dir, "rollback-app.exe");
  const bool bringsApp = platform::Exists(appFile);
  bool hadApp = false;
  if (bringsApp) {
    // The result tells whether an app was there to back up. restoreApp needs that to choose
    // between putting it back and moving the new one away.
    auto had = backupApp(appBackup);
    if (!had) return Fail(had.error().Wrap("back up the current app"));
    hadApp = *had;
  }
  if (auto st = ops.StopService(); !st) return Fail(st.error().Wrap("stop the service"));

  if (auto st = CopyOverPrograms(file); !st) {
    Say(log, fmt::format("update: install failed ({}); restoring the previous version", st.error()));
    Status restored = backedUp ? CopyOverPrograms(rollback) : Fail("no backup of it was made");
    // The start is tried even after a failed restore. When both work, the caller still gets the
    // copy error, because the update didn't happen.
    Status started = ops.StartService();
    if (!restored || !started)
      return Fail(st.error().WithMessage(fmt::format("{}; the previous version could not be restored", st.error())));
    return st;
  }

  // The pool list and the app are extras: a failure is logged and the update goes on.
  if (std::string target = ops.PoolsFile(); !target.empty() && platform::Exists(PoolsBeside(file)))
    if (auto st = ops.CopyFile(PoolsBeside(file), target); !st)
      Say(log, fmt::format("update: the list of mining pools wasn't installed: {}", st.error()));
  if (bringsApp)
    if (auto st = ops.InstallAppFile(appFile); !st) Say(log, fmt::format("update: the VEQ app wasn't installed: {}", st.error()));

  auto started = ops.StartService();
  if (started) return {};
  Say(log, fmt::format("update: new version did not start ({}); rolling back", started.error()));
  // Without a backup this is false from the outset, even if the second start works, because the
  // new program is still in place.
  bool restored = backedUp;
  if (backedUp) {
    if (auto st = CopyOverPrograms(rollback); !st) {
      Say(log, fmt::format("update: rollback copy failed: {}", st.error()));
      restored = false;
    }
  }
  // A failed app restore is logged but leaves restored alone: the returned message speaks for the
  // programs and the service.
  if (bringsApp)
    if (auto st = restoreApp(appBackup, hadApp); !st)
      Say(log, fmt::format("update: putting back the previous app failed: {}", st.error()));
  if (auto st = ops.StartService(); !st) {
    Say(log, fmt::format("update: previous version did not start either: {}", st.error()));
    restored = false;
  }
  if (restored) return Fail(started.error().Wrap("the new version failed to start, so the previous one was restored"));
  return Fail(started.error().Wrap("the new version failed to start, and the previous version could not be restored"));
}

void Cleanup(std::string_view kept) {
  const std::string dir = Dir();
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string lower = str::ToLower(e.name);
    if (!lower.starts_with("veq-")) continue;
    std::string_view rest = std::string_view(lower).substr(4);
    // The endings are searched for anywhere after the prefix, so "veq-v1.0.0.exe.part" and
    // "veq-v1.0.0.sums.txt.sig" match as well. Other names are left alone.
    if (rest.find(".exe") == std::string_view::npos && rest.find(".pools.txt") == std::string_view::npos &&
        rest.find(".sums.txt") == std::string_view::npos)
      continue;
    if (lower.ends_with("rollback.exe")) continue;
    std::string path = joinPath(dir, e.name);
    if (!kept.empty()) {
      bool keep = false;
      // The companions are derived from the kept program's path. A new kind whose name matches
      // above must be added here, or a clean-up deletes it.
      for (const auto& k : {std::string(kept), PoolsBeside(kept), AppBeside(kept), SumsBeside(kept), SigBeside(kept)})
        keep = keep || paths::Same(path, k);
      if (keep) continue;
    }
    (void)platform::RemoveFile(path);  // a file in use goes at the next clean-up
  }
}

}  // namespace veq::update
