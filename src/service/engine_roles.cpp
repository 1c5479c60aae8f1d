// The engine's host roles that read the machine: who a process is, where it stands, what runs
// inside it, the evidence an alert keeps of it, and the facts of files.
#include <fmt/format.h>

#include "hosted/hosted.h"
#include "procinfo/modules.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "safefile/safefile.h"
#include "service/engine_roles.h"
#include "service/filesafety.h"

namespace veq::service {

namespace {

// Pids as the log writes a list: [1 2 3].
std::string pidList(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

}  // namespace

// ---- who a process is ----

std::string LiveProcessFacts::CommandLine(std::uint32_t pid) { return procinfo::CommandLine(pid).value_or(""); }

// A creation time that can't be read comes back as 0, the value process control also takes as "not
// known": it holds no process whose creation time is 0.
std::int64_t LiveProcessFacts::CreateTime(std::uint32_t pid) { return procinfo::CreateTime(pid).value_or(0); }

// Unlike the command line and the creation time, a failure is passed on as an error, so the caller
// can tell an unreadable image from an empty path.
Result<std::string> LiveProcessFacts::ImagePath(std::uint32_t pid) { return procinfo::ImagePath(pid); }

// High integrity or above; an unreadable level counts as elevated.
bool LiveProcessFacts::Elevated(std::uint32_t pid) { return procinfo::Elevated(pid); }

bool LiveProcessFacts::UserSession(std::uint32_t pid) { return procinfo::UserSession(pid); }

// Both parts or neither: when the user or the session can't be read, the owner is left at its
// defaults, so half an answer is never compared as a whole one.
engine::Owner LiveProcessFacts::OwnerOf(std::uint32_t pid) {
  auto sid = procinfo::UserID(pid);
  auto session = procinfo::SessionOf(pid);
  if (!sid || !session) return {};
  return {sid->str(), *session};
}

std::vector<std::string> LiveProcessFacts::Environ(std::uint32_t pid) { return procinfo::Environ(pid); }

// ---- where it stands ----

std::vector<engine::Ancestor> LiveProcessTree::Ancestors(std::uint32_t pid) { return procinfo::Ancestors(pid, 8); }

// The creation time goes along with the pid because a pid is reused: it says which process of that
// number is meant.
std::vector<engine::Ancestor> LiveProcessTree::Lineage(std::uint32_t pid, std::int64_t createTime) {
  return lineage_(pid, createTime);
}

std::vector<engine::Ancestor> LiveProcessTree::Siblings(std::uint32_t pid) {
  return procinfo::Siblings(pid, std::chrono::seconds(60));
}

std::vector<std::uint32_t> LiveProcessTree::RunningImage(const std::string& path) { return procinfo::RunningImage(path); }

// A failed snapshot becomes an empty list. ProcessForensics::details relies on this: it takes an
// empty list as unread and tries one of its own.
procinfo::Snap LiveProcessTree::Processes() {
  auto snap = procinfo::Snapshot();
  return snap ? std::move(*snap) : procinfo::Snap{};
}

// Keep the depth of 8 here and the 60 seconds in SiblingsIn equal to those in Ancestors and
// Siblings, or the answer would depend on whether the caller brought a list.
std::vector<engine::Ancestor> LiveProcessTree::AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) {
  return procinfo::Ancestors(list, pid, 8);
}

std::vector<engine::Ancestor> LiveProcessTree::SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) {
  return procinfo::Siblings(list, pid, std::chrono::seconds(60));
}

std::vector<std::uint32_t> LiveProcessTree::RunningImageIn(const procinfo::Snap& list, const std::string& path) {
  return procinfo::RunningImage(list, path);
}

// ---- what runs inside it (VisibleWindow is in window_check.cpp) ----

Result<procinfo::BrowserInstance> LiveProcessInsight::Browser(std::uint32_t pid, const std::string& image) {
  return procinfo::Browser(pid, image);
}

std::optional<hosted::Target> LiveProcessInsight::Resolve(const std::string& image, const std::string& commandLine,
                                                          const std::string& cwd, const std::string& sid) {
  return hosted::Machine(image, commandLine, cwd, sid, true);
}

// A failure also returns an empty list, so to the caller it looks like no holders at all; only the
// log tells the two apart.
std::vector<procinfo::Holder> LiveProcessInsight::HandleHolders(const std::vector<std::uint32_t>& pids) {
  auto found = procinfo::HandleHolders(pids);
  if (!found) {
    deps_.log->Printf("who holds a handle into pids {}: {}", pidList(pids), found.error().message());
    return {};
  }
  return *found;
}

procinfo::Injection LiveProcessInsight::InjectedCode(std::uint32_t pid) { return procinfo::InjectedCode(pid); }

// Bounded twice: by two seconds, and by the caller's stop if that comes first.
procinfo::ModuleList LiveProcessInsight::Modules(std::uint32_t pid, std::stop_token stop) {
  return procinfo::ModulesWithinOrStop(pid, std::chrono::seconds(2), std::move(stop));
}

engine::SideLoad LiveProcessInsight::SideLoaded(std::uint32_t pid, const std::string& image,
                                                std::chrono::nanoseconds limit, std::stop_token stop) {
  auto r = deps_.files.sideLoaded(pid, image, limit, std::move(stop));
  return {r.DLL, r.Why, r.Incomplete};
}

// ---- the evidence an alert keeps ----

void ProcessForensics::Forensics(std::uint32_t pid, alerts::Process& p) { details(pid, p, nullptr); }

void ProcessForensics::ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) {
  details(pid, p, &list);
}

// Settings are asked for at each call, so an autopsy follows whether they are loaded now, not when
// the host was made.
std::optional<alerts::Autopsy> ProcessForensics::Autopsy(const engine::Case& c) {
  if (!settings_()) return std::nullopt;
  return autopsy_(c);
}

// Fills p in place. p.Image must be set beforehand, since it decides whether a hosted program is
// looked for, and the tree must be read before the connections, which are looked up by its pids.
void ProcessForensics::details(std::uint32_t pid, alerts::Process& p, const procinfo::Snap* list) {
  // Exited is set but never cleared here, and the reads below still run for a gone process: each
  // copes with getting nothing.
  if (!procinfo::Alive(pid, 0)) p.Exited = true;
  auto cmd = procinfo::CommandLine(pid);
  // Overwritten even when the read fails, so p keeps no command line from before.
  p.CommandLine = cmd ? *cmd : "";
  p.Dir.clear();
  if (!p.CommandLine.empty() && hosted::Host(p.Image)) {
    std::string sid;
    // An unreadable user leaves sid empty and the lookup still goes ahead; the record then keeps
    // that same empty sid beside the target.
    if (auto u = procinfo::UserID(pid)) sid = u->str();
    std::string cwd = procinfo::CurrentDir(pid);
    if (auto t = hosted::Machine(p.Image, p.CommandLine, cwd, sid, false)) {
      alerts::Hosted h;
      h.Kind = t->Kind;
      h.Path = t->Path;
      h.Entry = t->Entry;
      h.Via = t->Via;
      h.Code = t->Code;
      h.CLSID = t->CLSID;
      h.Remote = t->Remote;
      h.Missing = t->Missing;
      h.Unchecked = t->Unchecked;
      h.Skip = t->Skip;
      h.LinkedBefore = t->LinkedBefore;
      h.Cwd = cwd;
      h.UserSID = sid;
      p.Hosted = std::move(h);
    }
  }
  // An empty list is one that could not be read: a list of its own is tried then.
  std::optional<procinfo::Snap> own;
  if (list == nullptr || list->empty()) {
    if (auto snap = procinfo::Snapshot()) own = std::move(*snap);
    // own is declared outside the if because list points into it until the end of the method. If
    // the snapshot failed, list becomes null even where the caller passed an empty one, and the
    // parents and tree are left as they were.
    list = own ? &*own : nullptr;
  }
  if (list != nullptr) {
    p.Parents = procinfo::ParentChain(*list, pid, 4);
    p.TreePIDs = procinfo::Tree(*list, pid);
  }
  // With TreePIDs {40, 52} the connections of both are kept; with no tree, those of the pid alone,
  // so a failed process list doesn't cost the alert its connections.
  p.Connections = procinfo::Connections(p.TreePIDs.empty() ? std::vector<std::uint32_t>{pid} : p.TreePIDs);
}

// ---- files ----

safefile::Facts HostFileFacts::Examine(const std::string& path, const safefile::Options& o, std::stop_token stop) {
  // The caller's options are const, so a copy takes the stop token; it replaces any Stop already
  // set in them.
  safefile::Options opts = o;
  opts.Stop = std::move(stop);
  safefile::Facts f = safefile::Look(path, opts);
  files_.rememberHash(f);  // a later Hash of the unchanged file is answered from the cache
  return f;
}

std::optional<safefile::Attrs> HostFileFacts::FileAttrs(const std::string& path) { return safefile::FileAttrs(path); }

std::optional<Time> HostFileFacts::DirCreated(const std::string& path) { return safefile::DirCreated(path); }

std::optional<std::string> HostFileFacts::FileID(const std::string& path) {
  // The file on disk comes first; the remembered ID is asked for only when none can be read.
  if (auto id = safefile::ID(path); id.ok) return id.id;
  // A bait that is gone: the ID the index remembers for its path.
  return baitFileID_(path);
}

std::string HostFileFacts::Hash(const std::string& path) {
  if (path.empty()) return {};
  return files_.hashFile(path);
}

bool HostFileFacts::IsSelf(const std::string& path) {
  if (path.empty()) return false;
  return files_.isSelf(path);
}

// Waits at most five seconds, and passes on only the Result part of what the file checks return.
provenance::Result HostFileFacts::Verify(const std::string& path, std::stop_token stop) {
  return files_.verifyWithin(path, std::chrono::seconds(5), std::move(stop)).Result;
}

// Goes to verifyLong, not to the verifyWithin that Verify uses, with the caller's own limit in
// place of the five seconds.
provenance::Result HostFileFacts::VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                               std::stop_token stop) {
  return files_.verifyLong(path, limit, std::move(stop));
}

std::string HostFileFacts::Product(const std::string& path) { return provenance::ProductName(path); }

}  // namespace veq::service
