// Evidence gathered after an alert: the program's hash and origin, what a host process ran, the
// parents' signers, the loaded modules and a late signature, each step bounded in time. Every
// file goes through the host's bounded look with the bait map, so no bait is ever read.
#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "classify/classify.h"
#include "engine/evidence.h"
#include "engine/internal.h"
#include "origin/origin.h"
#include "paths/paths.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

// 64 MiB, the cap for hashing in ordinary looks; the next one, 512 MiB, applies only to the
// program file of a deep look.
constexpr std::int64_t kHashCap = 64ll << 20;
constexpr std::int64_t kDeepHashCap = 512ll << 20;
constexpr std::size_t kZoneMax = 8192;
// The first limit bounds the files looked at, the second the entries kept in the alert. What
// exceeds either is counted in moduleList::more.
constexpr std::size_t kModulesLooked = 64;
constexpr std::size_t kModulesShown = 20;
constexpr auto kQuickOrigin = 200ms;
const std::string kTooLong = "reading it took too long";
// hostedLook compares a look's Skip with this text to recognise a remote file, so the two must
// stay the same word for word.
const std::string kRemoteSkip = "on another computer (or not a plain file): VEQ didn't look at it";

bool driveLetterPath(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         p[2] == '\\';
}

// A bait yields no origin even if zone text came with it, and the text is cut to kZoneMax bytes
// before it is parsed.
std::optional<origin::Origin> zoneOrigin(const std::string& path, const safefile::Facts& f) {
  if (!f.Bait.empty() || f.Zone.empty()) return std::nullopt;
  return origin::parseZone(path, std::string_view(f.Zone).substr(0, kZoneMax));
}

safefile::Options withCap(std::int64_t cap) {
  safefile::Options o;
  o.MaxHash = cap;
  return o;
}

// A parents list or a module listing counts as a finding even if it has no entries, because listed
// and parents record that the step was taken.
bool empty(const found& f) {
  return !f.hosted && !f.parents && !f.listed && !f.origin && f.sha256.empty() && !f.signature;
}

}  // namespace

// The index is copied under the lock and the file IDs are fetched after its release, since each
// fetch goes to the host. Keying by file ID lets a look recognise a bait reached by another path,
// such as a hard link. Paths that give no ID are left out.
std::map<std::string, std::string> Evidence::baitIDs() {
  baits::BaitIndex byPath;
  {
    std::lock_guard lock(mu_);
    if (setup_.index) byPath = *setup_.index;
  }
  std::map<std::string, std::string> out;
  for (const auto& [path, id] : byPath)
    if (auto fid = files_.FileID(path)) out[*fid] = id;
  return out;
}

// The look gets the smaller of its own step and the time left: with a step of 3 s and 1 s to the
// deadline it gets 1 s. With no time left nothing is started, so callers must treat an empty
// result as "not looked at" and not as "not there".
std::optional<safefile::Facts> Evidence::boundedLook(const std::string& path, safefile::Options opts,
                                                   std::chrono::nanoseconds step, const Time& deadline,
                                                   const std::map<std::string, std::string>& bait) {
  auto left = deadline.Sub(now());
  auto limit = std::min(step, left);
  if (limit <= 0ns) return std::nullopt;
  opts.Deadline = now().Add(limit);
  // The map is captured by value because a look that was given up on may still be running when the
  // caller's map is gone.
  opts.Bait = [bait](const std::string& id) {
    auto it = bait.find(id);
    return it == bait.end() ? std::string() : it->second;
  };
  return withinValue<safefile::Facts>(gate_, limit, [this, path, opts] { return files_.Examine(path, opts, gate_->stop); });
}

// Adds just the program's origin, within a short limit and without hashing. An origin already on
// the record is kept and saves the look.
void Evidence::QuickOrigin(const std::shared_ptr<alerts::Alert>& a, const std::string& program) {
  if (program.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (!a->Process || a->Process->Origin) return;
  }
  auto bait = baitIDs();
  safefile::Options opts;
  opts.ZoneOnly = true;
  auto facts = boundedLook(program, opts, kQuickOrigin, now().Add(kQuickOrigin), bait);
  if (!facts) return;
  auto o = zoneOrigin(program, *facts);
  if (!o) return;
  std::lock_guard lock(mu_);
  // The lock was free during the look, so the record is tested and copied afresh; the origin is
  // then added to what it holds now.
  if (!a->Process) return;
  alerts::Process p = *a->Process;
  p.Origin = std::move(o);
  a->Process = std::move(p);
}

// Runs the looks on a worker and merges what they found into the alert. True means the alert was
// changed; saving it is left to the caller. A refused start, a wait that runs out or an empty
// finding leaves the alert as it was.
bool Evidence::AfterAlert(const std::shared_ptr<alerts::Alert>& a, bool deep, const Case& cs) {
  alerts::Process record;
  std::shared_ptr<const classify::Classifier> c;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (!a->Process || !setup_.classifier) return false;
    record = *a->Process;
    c = setup_.classifier;
    id = a->ID;
  }
  // Modules are listed only if the process itself, and not just a relative, is among the frozen
  // ones.
  bool listModules = std::find(cs.Frozen.begin(), cs.Frozen.end(), cs.PID) != cs.Frozen.end();
  Time deadline = now().Add(detailsWait_);

  struct mailbox {
    Latch latch;
    std::mutex mu;
    std::optional<found> result;
  };
  // Shared ownership keeps the mailbox alive for a worker that finishes after the wait below has
  // given up.
  auto box = std::make_shared<mailbox>();
  bool started = looks_.Start([this, box, c, record, listModules, deep, deadline, cs, id] {
    found f;
    // An exception becomes an empty finding, so the latch is still closed and the waiting thread
    // doesn't sit out its full time.
    try {
      f = look(*c, record, listModules, deep, deadline, cs);
    } catch (const std::exception& e) {
      logf("PANIC looking at what {} ran: {}", id, e.what());
      f = found{};
    }
    {
      std::lock_guard lock(box->mu);
      box->result = std::move(f);
    }
    box->latch.Close();
  });
  if (!started) {
    logf("alert {}: too many tasks under way; what it ran and loaded is left out", id);
    return false;
  }
  // One second more than the looks' own deadline, so a worker that uses all its time can still
  // deliver.
  if (!clock_.WaitFor(box->latch, detailsWait_ + 1s, gate_->stop)) {
    logf("alert {}: looking at what it ran and loaded took too long; left out", id);
    return false;
  }
  found f;
  {
    std::lock_guard lock(box->mu);
    f = std::move(*box->result);
  }
  if (empty(f)) return false;

  std::lock_guard lock(mu_);
  if (!a->Process) return false;
  // Starts from the record as it is now, not from the copy given to the worker, so fields changed
  // meanwhile and not looked at here survive.
  alerts::Process p = *a->Process;
  if (f.hosted) p.Hosted = std::move(f.hosted);
  if (f.parents) p.Parents = std::move(*f.parents);
  if (f.listed) {
    p.Modules = std::move(f.modules);
    p.ModulesMore = f.more;
    p.ModulesIncomplete = f.incomplete;
  }
  if (f.origin) p.Origin = std::move(f.origin);
  if (!f.sha256.empty()) p.SHA256 = f.sha256;
  if (p.Signature.Unchecked == "big") p.TooBig = true;
  // A late signature fills in an unknown one and never replaces a known result.
  if (p.Signature.Unknown && f.signature) p.Signature = *f.signature;
  a->Process = std::move(p);
  return true;
}

// What a host process ran: the target resolved again, then its file looked at.
std::optional<alerts::Hosted> Evidence::hostedLook(const alerts::Process& p, const Time& deadline,
                                                   const std::map<std::string, std::string>& bait) {
  // Remote targets, URLs and inline code have no local file to examine.
  if (!p.Hosted || p.Hosted->Remote || p.Hosted->Kind == "url" || p.Hosted->Kind == "code") return std::nullopt;
  const alerts::Hosted& old = *p.Hosted;
  alerts::Hosted h;
  auto target = withinValue<hosted::Target>(
      gate_, stepWait_, [this, image = p.Image, cmd = p.CommandLine, cwd = old.Cwd, sid = old.UserSID] {
        return insight_.Resolve(image, cmd, cwd, sid);
      });
  if (target) {
    h.Kind = target->Kind;
    h.Path = target->Path;
    h.Entry = target->Entry;
    h.Via = target->Via;
    h.Code = target->Code;
    h.CLSID = target->CLSID;
    h.Remote = target->Remote;
    h.Missing = target->Missing;
    h.Skip = target->Skip;
    h.LinkedBefore = target->LinkedBefore;
    // The working directory and the user were inputs to Resolve, so they are carried over from the
    // earlier record.
    h.Cwd = old.Cwd;
    h.UserSID = old.UserSID;
  } else {
    // Resolving gave no answer in time, so the earlier target stands. Its file is still looked at
    // if the path starts with a drive letter; otherwise the Skip set here prevents that.
    h = old;
    if (!driveLetterPath(h.Path)) h.Skip = kTooLong;
  }
  h.Unchecked = false;
  // A target marked missing gets a second chance if it has a drive-letter path, and the look then
  // decides. Any other missing target stays as it is.
  if (!h.Path.empty() && !h.Remote && h.Skip.empty() && !(h.Missing && !driveLetterPath(h.Path))) {
    h.Missing = false;
    auto facts = boundedLook(h.Path, withCap(kHashCap), stepWait_, deadline, bait);
    if (!facts) {
      h.Skip = kTooLong;
    } else if (!facts->Bait.empty()) {
      h.Bait = facts->Bait;
    } else if (facts->Missing) {
      h.Missing = true;
    } else if (facts->Skip.empty() || !facts->SHA256.empty() || facts->Signature) {
      // A look may report a Skip and still have a hash or a signature; both the partial facts and
      // the reason are kept.
      h.SHA256 = facts->SHA256;
      h.Signature = facts->Signature;
      h.Origin = zoneOrigin(h.Path, *facts);
      h.Skip = facts->Skip;
    } else {
      h.Skip = facts->Skip;
      h.Remote = facts->Skip == kRemoteSkip;
    }
  }
  return h;
}

// The steps share one deadline, so a slow early step shortens the later ones, and those that find
// no time left add nothing. The order therefore sets what matters most: the program, its payload,
// a dropped script, the parents, the modules and last the late signature.
found Evidence::look(const classify::Classifier& c, const alerts::Process& p, bool listModules, bool deep,
                   const Time& deadline, const Case& cs) {
  found f;
  auto bait = baitIDs();
  std::vector<std::optional<origin::Origin>> candidates;

  // the program file
  if (!p.Image.empty()) {
    auto opts = withCap(deep ? kDeepHashCap : kHashCap);
    opts.NoSignature = true;
    // A deep look gets a third more time for its larger hash cap: a step of 3 s would become 4 s.
    auto step = deep ? stepWait_ + stepWait_ / 3 : stepWait_;
    if (auto facts = boundedLook(p.Image, opts, step, deadline, bait)) {
      f.sha256 = facts->SHA256;
      candidates.push_back(zoneOrigin(p.Image, *facts));
    }
  }

  // what a host process ran
  std::string payloadPath;
  std::optional<origin::Origin> payloadOrigin;
  if (auto h = hostedLook(p, deadline, bait)) {
    payloadPath = h->Path;
    payloadOrigin = h->Origin;
    f.hosted = std::move(h);
  }

  // a script dropped where downloads and attachments land
  if (std::string script = droppedScript(&p); !script.empty()) {
    // The script is the payload just examined, so its origin is reused and the file isn't read
    // twice.
    if (!payloadPath.empty() && paths::Same(payloadPath, script)) {
      f.origin = payloadOrigin;
    } else if (auto facts = boundedLook(script, withCap(kHashCap), stepWait_, deadline, bait)) {
      f.origin = zoneOrigin(script, *facts);
    }
  }

  // the parents' signers
  if (!p.Parents.empty()) {
    auto parents = p.Parents;
    for (auto& parent : parents) {
      // Skipped parents stay in the list unchanged; only the look is left out.
      if (parent.Exited || parent.Image.empty()) continue;
      auto facts = boundedLook(parent.Image, withCap(kHashCap), stepWait_, deadline, bait);
      if (!facts) continue;
      if (facts->Signature && facts->Signature->Valid) parent.Signer = facts->Signature->Signer;
      candidates.push_back(zoneOrigin(parent.Image, *facts));
    }
    f.parents = std::move(parents);
  }

  // The dropped script's origin wins. Without one, the first found counts, in the order in which
  // they were gathered: the program, then the parents.
  if (!f.origin) {
    for (auto& o : candidates)
      if (o) {
        f.origin = o;
        break;
      }
  }

  if (listModules) {
    auto listing = withinValue<procinfo::ModuleList>(gate_, stepWait_, [this, pid = cs.PID] { return insight_.Modules(pid, gate_->stop); });
    if (listing) {
      std::string signer = p.Signature.Valid ? p.Signature.Signer : "";
      auto m = modules(c, listing->Paths, cs.Image, payloadPath, signer, deadline);
      f.modules = std::move(m.list);
      f.more = m.more;
    }
    // Set even when the listing failed, so the alert shows an incomplete list and not one that was
    // never asked for.
    f.listed = true;
    f.incomplete = !(listing && listing->Complete);
  }

  // The program's first look left the signature out. This one leaves the hash out and may use all
  // the time that remains.
  if (deep && !p.Image.empty() && p.Signature.Unknown) {
    safefile::Options opts;
    opts.NoHash = true;
    if (auto facts = boundedLook(p.Image, opts, deadline.Sub(now()), deadline, bait);
        facts && facts->Signature && !facts->Signature->Unknown)
      f.signature = facts->Signature;
  }
  return f;
}

// The program, its payload and system modules are passed over without using up a look. If 70
// others remain, 64 are looked at and 6 count as beyond; if 30 of the 64 are kept, 20 are shown
// and 10 cut, so more is 16.
Evidence::moduleList Evidence::modules(const classify::Classifier& c, const std::vector<std::string>& paths,
                                   const std::string& program, const std::string& payload, const std::string& signer,
                                   const Time& deadline) {
  auto bait = baitIDs();
  std::vector<alerts::Module> unsignedOnes, signedOnes;
  int beyond = 0;
  std::size_t looked = 0;
  for (const auto& path : paths) {
    if (path.empty() || paths::Same(path, program) || (!payload.empty() && paths::Same(path, payload)) ||
        c.SystemModule(path))
      continue;
    if (looked >= kModulesLooked) {
      beyond++;
      continue;
    }
    looked++;
    alerts::Module m;
    m.Path = path;
    auto facts = boundedLook(path, withCap(kHashCap), stepWait_, deadline, bait);
    if (!facts) {
      m.Skip = kTooLong;
    } else if (!facts->Bait.empty()) {
      m.Skip = "that's one of VEQ's baits";
    } else {
      m.SHA256 = facts->SHA256;
      if (facts->Signature) {
        const auto& sig = *facts->Signature;
        // Modules signed by the OS vendor or by the program's own signer are dropped from the
        // list, though they have used up a look.
        if (classify::OSVendorSigned(sig) || (!signer.empty() && sig.Valid && sig.Signer == signer)) continue;
        m.Signature = sig;
      } else {
        m.Skip = !facts->Skip.empty() ? facts->Skip : (facts->Missing ? "it isn't there now" : "");
      }
    }
    (m.Signature.Valid ? signedOnes : unsignedOnes).push_back(std::move(m));
  }
  // Modules without a valid signature go first, so the cut below takes the signed ones before
  // them.
  moduleList out;
  out.list = std::move(unsignedOnes);
  out.list.insert(out.list.end(), signedOnes.begin(), signedOnes.end());
  int cut = 0;
  if (out.list.size() > kModulesShown) {
    cut = static_cast<int>(out.list.size() - kModulesShown);
    out.list.resize(kModulesShown);
  }
  out.more = beyond + cut;
  return out;
}

// The alert is copied under the lock and saved after its release, so storage doesn't hold up other
// threads. A failed save is only logged.
void Evidence::SaveCopy(const std::shared_ptr<alerts::Alert>& a, std::string_view what) {
  alerts::Alert copy;
  {
    std::lock_guard lock(mu_);
    copy = *a;
  }
  if (auto st = storage_.SaveAlert(copy); !st) logf("save alert {} {}: {}", copy.ID, what, st.error());
}

}  // namespace veq::engine
