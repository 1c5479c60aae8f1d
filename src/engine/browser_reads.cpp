// Reads of a fake profile through the genuine browser: what kind of browser instance it is, the
// verdicts that replace the classifier's, adoption, the per-instance lock and the instant road's roots.
#include <algorithm>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "engine/browser_reads.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kHostFresh = 120s;    // an instance look counts this long
constexpr std::size_t kRootsMax = 256;
// Longest sleep between two looks in StillUnadopted's take loop; the last sleep is cut to the time
// left.
constexpr auto kTakePoll = 300ms;

bool hasSeparator(std::string_view path) { return path.find_first_of("\\/") != std::string_view::npos; }

// The separator is dropped too: "C:\a\b.exe" gives "C:\a". A bare file name gives an empty string.
std::string folderOf(std::string_view path) {
  auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? "" : std::string(path.substr(0, at));
}

// Goes by the first letter alone, in either case, and returns the trailing space, so callers just
// append the name. An empty name gets "a ".
std::string article(std::string_view name) {
  if (name.empty()) return "a ";
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name.front())));
  return std::string_view("aeiou").find(c) != std::string_view::npos ? "an " : "a ";
}

std::string starterName(const instancePlan& p) {
  if (p.starter == starterNone || !p.inst) return "a program that has since exited";
  return procinfo::BaseName(p.inst->StarterImage);
}

// Also covers a missing instance: keepVerdict dereferences inst behind this test alone.
bool knownStarter(const instancePlan& p) {
  return p.inst && p.starter != starterNone && !p.inst->StarterImage.empty();
}

}  // namespace

// ---- plain helpers ----

bool sameImage(const std::string& a, const std::string& b) {
  // An unknown path matches nothing, so two processes whose images could not be read don't pass
  // for the same program.
  if (a.empty() || b.empty()) return false;
  return paths::Same(a, b) || str::EqualFold(paths::Clean(a), paths::Clean(b));
}

// Strictly earlier: a time equal to the alert's is not old, and neither is a zero time, which says
// nothing about when it happened.
bool oldNews(const Time& t, const alerts::Alert& a) { return !t.IsZero() && t.Before(a.Time); }

// A hit is a duplicate when the path matches, ignoring case, and the access is the same; a read
// and a delete of one file are two hits. A duplicate leaves the alert alone and returns an empty
// result. The copy is made after the push, so it holds the new hit.
hitAdded addHit(alerts::Alert& a, const alerts::BaitHit& hit) {
  for (const auto& h : a.Baits) {
    if (str::EqualFold(h.Path, hit.Path) && h.Access == hit.Access) return {};
  }
  a.Baits.push_back(hit);
  return {std::make_shared<alerts::Alert>(a), true};
}

// Only the sweep and the reasons come over from the old verdict. Setting Host matters beyond the
// wording: planVerdict's last step replaces a DecoyOwner verdict by TookVerdict only when Host is
// unset.
classify::Verdict goneVerdict(const std::string& image, const classify::Verdict& old) {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Host = true;
  v.Swept = old.Swept;
  std::string name = alerts::BrowserName(image);
  v.Reasons.push_back(fmt::format(
      "{} opened a fake profile that only a stealer would open, and had already exited before VEQ could look at it: "
      "the {} you're using doesn't come and go in a moment, a stealer running its code inside a throwaway copy of it "
      "does",
      name, name));
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  return v;
}

// ---- the plan's verdicts and words ----

classify::Verdict instancePlan::stopVerdict(const classify::Verdict& old) const {
  // With no instance, the empty one lets the fields below be read without a test each time.
  static const procinfo::BrowserInstance none;
  const procinfo::BrowserInstance& in = inst ? *inst : none;
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Host = true;
  v.Swept = old.Swept;
  std::string name = alerts::BrowserName(in.Image);
  std::string how = "was started";
  // Builds one clause from the facts, suspended winning over hidden, for example "was started
  // hidden by a.exe and has no window on your screen".
  if (in.CreatedSuspended) {
    how += " suspended";
  } else if (!in.Hidden.empty()) {
    how += " hidden";
  }
  how += " by " + starterName(*this);
  if (in.CreatedSuspended) how += " and never ran as a browser";
  if (visible == windowNone) how += " and has no window on your screen";
  v.Reasons.push_back(fmt::format(
      "{} {}, then went through a fake profile only a stealer would open: that's a stealer running its own code "
      "inside a genuine {}, to get at the passwords and cookies it protects",
      name, how, name));
  if (in.CreatedSuspended) {
    v.Reasons.push_back(
        "created suspended: its first thread never ran, so it never got to be a browser; code was put into it instead");
  }
  for (const auto& h : in.Hidden) v.Reasons.push_back("started hidden: " + h);
  if (!in.Flags.empty() && visible != windowShown) v.Reasons.push_back("started with " + str::Join(in.Flags, ", "));
  if (knownStarter(*this)) {
    v.Reasons.push_back("started by " + in.StarterImage + (starterWhy.empty() ? "" : ": " + starterWhy));
  }
  v.Reasons.push_back(fmt::format("VEQ froze that {}, all of it (its main process and everything it started){}", name,
                                  freezeStarter ? ", and what started it" : ""));
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  return v;
}

// Reached when the plan doesn't stop the instance and the bait is still not adopted. The tier is
// critical all the same; KeepRunning is what sets it apart from stopVerdict.
classify::Verdict instancePlan::keepVerdict(const classify::Verdict& old) const {
  classify::Verdict v;
  v.Tier = std::string(config::TierCritical);
  v.Host = true;
  v.KeepRunning = true;
  v.Swept = old.Swept;
  std::string name = alerts::BrowserName(inst ? inst->Image : "");
  v.Reasons.push_back(fmt::format(
      "{} opened a fake profile that only a stealer would open: something is running inside the {} you're using (an "
      "add-on, or code a stealer put into it)",
      name, name));
  // PlanFor stops an instance whose window look went unanswered if it also had flags, so a plan
  // that gets here has none, as the sentence claims.
  if (visible == windowUnanswered) {
    v.Reasons.push_back(
        "VEQ couldn't check whether it has a window on your screen, and nothing about how it was started is unusual: "
        "it's treated as the browser you're using, so it isn't frozen");
  } else if (visible == windowShown) {
    v.Reasons.push_back(
        "it has a window on your screen, and nothing about how it was started is unusual: it's the browser you're "
        "using, so VEQ doesn't freeze it (you'd lose your work)");
  }
  if (knownStarter(*this)) v.Reasons.push_back("started by " + inst->StarterImage);
  v.Reasons.insert(v.Reasons.end(), old.Reasons.begin(), old.Reasons.end());
  return v;
}

// Names the instance by the first oddity that applies: suspended, hidden, a critical starter, no
// window, then flags. Keep the strongest facts first, since the later ones are not mentioned once
// one matches.
std::string instancePlan::which() const {
  std::string name = alerts::BrowserName(inst ? inst->Image : "");
  std::string head = article(name) + name;
  if (inst && inst->CreatedSuspended) return head + " started suspended by " + starterName(*this);
  if (inst && !inst->Hidden.empty()) return head + " started hidden by " + starterName(*this);
  if (starter == starterCritical) return head + " started by " + starterName(*this);
  if (visible == windowNone) return head + " with no window on your screen";
  if (!inst || inst->Flags.empty()) return head + " that isn't the one you're using";
  const std::string& flag = inst->Flags.front();
  // Cuts the flag at its first space: "--x (note)" becomes "--x". Without a space, find gives npos
  // and substr keeps the whole flag.
  return head + " started with " + flag.substr(0, flag.find(' '));
}

// Built from scratch: the old verdict's reasons would contradict an info verdict that says a new
// profile explains the access. planVerdict also drops the plan after using it in that branch.
classify::Verdict BrowserReads::TookVerdict(const std::string& image, const std::string& baitID) {
  classify::Verdict v;
  v.Tier = std::string(config::TierInfo);
  v.DecoyOwner = true;
  v.Host = true;
  auto c = setup_.Settings();
  std::string folder = c ? ProfileFolder(baitID, c->User) : "its folder";
  std::string name = alerts::BrowserName(image);
  v.Reasons.push_back(fmt::format(
      "{} used the name of VEQ's fake profile ({}) for a profile you added, and made that folder a real profile of its "
      "own. VEQ puts a new fake profile next to your real ones, under another name: nothing for you to do. (If you "
      "didn't just add a profile in {}, something else made it take that folder.)",
      name, folder, name));
  return v;
}

// Gives a full phrase, the file name and the place. When a script host ran a dropped script, the
// script is named instead of the host, which would tell the reader little.
starterWording BrowserReads::StarterWords(const instancePlan& p) {
  if (!p.inst || p.starter == starterNone) return {"a program that has since exited", "", ""};
  const std::string& image = p.inst->StarterImage;
  auto dropped = classify::DroppedScript(facts_.CommandLine(p.inst->Starter));
  if (!dropped.script.empty() && classify::ScriptHost(image)) {
    std::string file = procinfo::BaseName(dropped.script);
    // Three known labels become short words; with another label the place is the script's own
    // folder. A script a.js under "Downloads folder" gives "a.js in your Downloads folder", "a.js"
    // and "downloads".
    std::string where = dropped.label == "Downloads folder" ? "downloads"
                        : dropped.label == "Desktop"        ? "desktop"
                        : dropped.label == "Temp folder"    ? "temp"
                                                            : folderOf(dropped.script);
    return {file + " in your " + dropped.label, file, where};
  }
  std::string file = procinfo::BaseName(image);
  std::string folder = folderOf(image);
  return {file + " (in " + folder + ")", file, folder};
}

// ---- the instance and its plan ----

Result<std::shared_ptr<const procinfo::BrowserInstance>> BrowserReads::HostFacts(std::uint32_t pid,
                                                                           const std::string& image) {
  // The creation time tells this process from a later one that got the same pid. It is read before
  // the look, and 0, meaning unknown, never matches a stored entry.
  std::int64_t ct = facts_.CreateTime(pid);
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(pid);
    if (it != hosts_.end() && ct != 0 && it->second->ct == ct && clock_.Now().Sub(it->second->at) < kHostFresh) {
      // Failures are remembered as well, so a process that had exited or could not be looked at
      // isn't looked at again until the entry ages out.
      if (it->second->err) return std::unexpected(*it->second->err);
      return it->second->inst;
    }
  }
  auto seen = std::make_shared<instanceSeen>();
  seen->ct = ct;
  // Done without mu_, so a slow look doesn't hold up other users of the maps. Two threads may look
  // at the same pid at once; the later one to store wins.
  auto got = insight_.Browser(pid, image);
  if (!got) {
    seen->err = got.error();
  } else if (got->Main == 0) {
    seen->err = ErrExited();
  } else {
    seen->inst = std::make_shared<const procinfo::BrowserInstance>(std::move(*got));
  }
  {
    std::lock_guard lock(mu_);
    Time t = clock_.Now();
    // Old entries are removed on each store, which keeps exited processes from piling up. The age
    // counts from the end of the look, not its start.
    std::erase_if(hosts_, [&](const auto& kv) { return t.Sub(kv.second->at) >= kHostFresh; });
    seen->at = t;
    hosts_[pid] = seen;
  }
  if (seen->err) return std::unexpected(*seen->err);
  return seen->inst;
}

starterJudgement BrowserReads::JudgeStarter(const classify::Classifier& c, const procinfo::BrowserInstance& inst) {
  if (inst.StarterGone || inst.Starter == 0) return {};
  std::int64_t ct = facts_.CreateTime(inst.Starter);
  // A different creation time means the starter exited and its pid was reused: recorded as 100,
  // now 250, it is another program and must not be blamed. If no time was recorded, it is enough
  // that the pid is alive.
  if (ct == 0 || (inst.StarterCreate != 0 && ct != inst.StarterCreate)) return {};
  const std::string& image = inst.StarterImage;
  // An image without a separator is a bare name, not a path, so there is no file to verify.
  bool untouchable = !hasSeparator(image) || !setup_.Touchable(inst.Starter, image);
  bool harmless = untouchable || !facts_.UserSession(inst.Starter) || facts_.Elevated(inst.Starter);
  // Settled before the signature check, so these starters cost no file verification and carry no
  // reason.
  if (harmless || files_.IsSelf(image)) return {starterHarmless, ""};
  auto sig = files_.Verify(image, looks_->stop);
  // Judged with an empty bait: the question is what the starter is in itself, not whether it owns
  // the bait the browser opened.
  auto v = c.Final(image, inst.Starter, classify::Bait{}, sig);
  std::string why = v.Reasons.empty() ? "" : v.Reasons.front();
  // Ignored is tested before critical, so a rule that ignores the program makes it harmless
  // whatever its tier.
  if (v.Ignored || v.Tier == config::TierInfo) return {starterHarmless, why};
  if (v.Tier == config::TierCritical) return {starterCritical, why};
  return {starterWarn, why};
}

// Collects the instance, its starter and, if needed, its window, then decides whether to stop it.
// The caller must look at unsupported and gone first, as both return with no instance set.
instancePlan BrowserReads::PlanFor(const classify::Classifier& c, std::uint32_t pid, const std::string& image,
                             bool windowCheck) {
  instancePlan p;
  auto facts = HostFacts(pid, image);
  if (!facts) {
    // Kept apart from gone because browserReader discards an unsupported plan and leaves the
    // verdict as it was, while a gone one leads to a critical verdict.
    if (Is(facts.error(), codes::kNotSupported)) {
      p.unsupported = true;
    } else {
      p.gone = true;
    }
    return p;
  }
  if (!*facts) {
    p.gone = true;
    return p;
  }
  p.inst = *facts;
  const auto& in = *p.inst;
  auto starter = JudgeStarter(c, in);
  p.starter = starter.kind;
  p.starterWhy = starter.why;
  bool odd = in.CreatedSuspended || !in.Hidden.empty() || p.starter == starterCritical;
  // An odd start already settles the stop, so the window look is skipped then.
  if (!odd && windowCheck) {
    // Set before the look, so a look that ends without an answer leaves this value.
    p.visible = windowUnanswered;
    auto w = insight_.VisibleWindow(in.PIDs, looks_->stop);
    if (w.Answered) p.visible = w.Visible ? windowShown : windowNone;
  }
  // With nothing odd: a window shown keeps it running even with flags; no window stops it; no
  // answer stops it only with flags.
  p.stop = odd || p.visible == windowNone || (!in.Flags.empty() && p.visible == windowUnanswered);
  // A starter that merely warns is frozen only if it created the browser suspended. With a hidden
  // start and a warning starter, the browser is stopped and the starter left running.
  p.freezeStarter =
      p.stop && (p.starter == starterCritical || (in.CreatedSuspended && p.starter == starterWarn));
  return p;
}

// Asks for the live facts again instead of relying on the plan, since session, elevation and
// settings are not recorded in it.
bool BrowserReads::StarterFreezable(const classify::Classifier&, std::uint32_t pid, const std::string& image,
                              const instancePlan& p) {
  if (!p.freezeStarter || !p.inst || pid != p.inst->Starter || image.empty()) return false;
  if (p.starter != starterWarn && p.starter != starterCritical) return false;
  return setup_.Touchable(pid, image) && facts_.UserSession(pid) && !facts_.Elevated(pid) && !files_.IsSelf(image);
}

bool BrowserReads::InInstance(std::uint32_t pid, const instancePlan& p) {
  if (!p.inst) return false;
  const auto& in = *p.inst;
  // Main's pid counts only with the creation time seen at the look; a recorded time of 0 leaves
  // the pid alone to decide.
  if (pid == in.Main) return in.MainCreate == 0 || facts_.CreateTime(pid) == in.MainCreate;
  auto image = facts_.ImagePath(pid);
  if (!image || !sameImage(*image, in.Image)) return false;
  // Each process met before Main must run the browser's own image. A browser process started
  // through some other program is therefore outside the instance, even if Main is further up.
  for (const auto& a : tree_.Ancestors(pid)) {
    if (a.PID == in.Main) return in.MainCreate == 0 || a.CreateTime == in.MainCreate;
    if (!sameImage(a.Image, in.Image)) return false;
  }
  return false;
}

// ---- adoption ----

bool BrowserReads::Embedded(const std::string& baitID) {
  auto e = setup_.EntryOf(baitID);
  return e && e->Inside;
}

bool BrowserReads::TakenOver(const std::string& baitID) {
  auto e = setup_.EntryOf(baitID);
  auto c = setup_.Settings();
  if (!e || !c || !e->Inside) return false;
  std::string profiles = ProfilesIndex(*e, c->User);
  bool indexIsBait = !profiles.empty() && setup_.BaitOf(profiles);
  // When the profile index is itself a bait, Adopted is not asked and baits::TakenOver decides
  // alone.
  if (!indexIsBait && Adopted(*e, c->User)) return true;
  return baits::TakenOver(*e, c->User);
}

// Waits for the app to make the decoy its own, and returns true if it hasn't. A write or delete
// polls TakenOver; another access waits once and reads the bait's state.
bool BrowserReads::StillUnadopted(const std::string& baitID, bool take) {
  std::chrono::nanoseconds adopt, takeLimit;
  {
    // The limits are copied so that mu_ is free during waits that can last.
    std::lock_guard lock(mu_);
    adopt = waits_.adopt;
    takeLimit = waits_.take;
  }
  Latch never;
  if (take) {
    Time deadline = clock_.Now().Add(takeLimit);
    for (;;) {
      if (TakenOver(baitID)) return false;
      auto left = deadline.Sub(clock_.Now());
      if (left < 0ns) return true;
      // Nothing closes `never`: the wait ends on the poll's time or the stop, both looked at next.
      (void)clock_.WaitFor(never, std::min<std::chrono::nanoseconds>(left + 1ms, kTakePoll), looks_->stop);
      if (looks_->stop.stop_requested()) return true;  // as if the time had run out
    }
  }
  if (adopt > 0ns) (void)clock_.WaitFor(never, adopt, looks_->stop);  // time or a stop ends it
  return setup_.BaitRef(baitID).Unadopted;
}

bool BrowserReads::HostRead(const detect::Access& a, const std::string& baitID) {
  if (!Embedded(baitID)) return false;
  std::string image = a.Image;
  // The live image path wins over the one recorded with the access, which serves when the process
  // can't be asked.
  if (auto img = facts_.ImagePath(a.PID); img && !img->empty()) image = *img;
  auto c = setup_.Judge();
  if (!c) return false;
  auto bait = setup_.BaitRef(baitID);
  // An empty OwnerSigner must be refused here, as an empty text is contained in any signer's name.
  // The file is verified last, after the cheaper tests.
  if (!bait.Unadopted || bait.OwnerSigner.empty() || !c->OwnerCandidate(image, bait)) return false;
  auto sig = files_.Verify(image, looks_->stop);
  return sig.Valid && str::ContainsFold(sig.Signer, bait.OwnerSigner);
}

// ---- open browser alerts ----

Release BrowserReads::LockHost(const procinfo::BrowserInstance& inst) {
  // The key is the main process, so reads by different processes of one browser wait for the same
  // lock.
  std::string key = procinfo::HoldName(inst.Main, inst.MainCreate);
  std::shared_ptr<instanceLock> l;
  {
    std::lock_guard lock(mu_);
    auto& slot = hostLocks_[key];
    if (!slot) slot = std::make_shared<instanceLock>();
    // Counted before waiting, so n covers waiters as well as the holder and the entry can't be
    // erased under a waiter.
    slot->n++;
    l = slot;
  }
  // Taken without mu_: the holder goes on to call StillUnadopted, which needs mu_, so waiting here
  // with mu_ held would block both for good.
  l->m.lock();
  return Release([this, key, l] {
    l->m.unlock();
    std::lock_guard lock(mu_);
    // With one holder and one waiter n is 2: the first release leaves 1 and the entry stays, the
    // second erases it. The captured pointer keeps the mutex alive until then.
    if (--l->n > 0) return;
    if (auto it = hostLocks_.find(key); it != hostLocks_.end() && it->second == l) hostLocks_.erase(it);
  });
}




// ---- the instant path and the autopsy ----


void BrowserReads::SetRoots(std::uint32_t pid, std::vector<liveProc> list) {
  std::lock_guard lock(mu_);
  // A crude bound: once more than 256 lists are stored, the next call drops them all, and
  // TakeRoots falls back to the bare pid for those.
  if (roots_.size() > kRootsMax) roots_.clear();
  roots_[pid] = std::move(list);
}



std::optional<std::map<std::uint32_t, std::string>> BrowserReads::OwnApps(const classify::Classifier& c,
                                                                     const std::vector<std::uint32_t>& pids) {
  std::vector<std::pair<std::uint32_t, std::string>> images;
  for (auto pid : pids) {
    auto image = facts_.ImagePath(pid);
    if (image && !image->empty()) images.emplace_back(pid, *image);
  }
  std::map<std::uint32_t, std::string> out;
  // One verification per image, so a browser's many processes cost a single signature check.
  std::map<std::string, provenance::Result> sigs;
  for (const auto& e : setup_.Entries()) {
    if (!e.Inside) continue;
    auto bait = setup_.BaitRef(e.ID);
    if (bait.OwnerSigner.empty()) continue;
    for (const auto& [pid, image] : images) {
      // The first matching entry wins for a pid; later entries don't replace it.
      if (out.contains(pid) || !c.OwnerCandidate(image, bait)) continue;
      auto it = sigs.find(image);
      if (it == sigs.end()) it = sigs.emplace(image, files_.Verify(image, looks_->stop)).first;
      if (it->second.Valid && str::ContainsFold(it->second.Signer, bait.OwnerSigner)) out[pid] = e.ID;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Hands the list over once and forgets it. With none stored, the process is its own root and the
// flag is false; ct is used only then.
rootList BrowserReads::TakeRoots(std::uint32_t pid, std::int64_t ct) {
  std::lock_guard lock(mu_);
  auto it = roots_.find(pid);
  if (it == roots_.end()) return {{{pid, ct}}, false};
  rootList out{std::move(it->second), true};
  roots_.erase(it);
  return out;
}

// Names a process only when exactly one of them belongs to a browser instance created suspended.
std::uint32_t BrowserReads::HostSuspect(const std::string& id, const std::vector<std::uint32_t>& pids) {
  auto c = setup_.Judge();
  if (id.empty() || !c || !Embedded(id)) return 0;
  auto bait = setup_.BaitRef(id);
  if (!bait.Unadopted) return 0;
  std::uint32_t found = 0;
  int count = 0;
  for (auto pid : pids) {
    // Windows gives pids 0 and 4 to its idle and system processes.
    if (pid == selfPID_ || pid <= 4) continue;
    auto image = facts_.ImagePath(pid);
    if (!image || image->empty() || !c->OwnerCandidate(*image, bait)) continue;
    auto inst = HostFacts(pid, *image);
    if (inst && *inst && (*inst)->CreatedSuspended) {
      count++;
      found = pid;
    }
  }
  // Two or more candidates give 0, the same as none, because nothing here tells which of them did
  // the read.
  return count == 1 ? found : 0;
}

void BrowserReads::SetWaitsForTesting(Waits w) {
  // A StillUnadopted call already waiting keeps the limits it copied.
  std::lock_guard lock(mu_);
  waits_ = w;
}

// Counts those waiting for the lock too, not just the one holding it.
int BrowserReads::LockHolders(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = hostLocks_.find(key);
  return it == hostLocks_.end() ? 0 : it->second->n;
}

std::size_t BrowserReads::LockedHosts() {
  std::lock_guard lock(mu_);
  return hostLocks_.size();
}

std::size_t BrowserReads::StoredRoots() {
  std::lock_guard lock(mu_);
  return roots_.size();
}

}  // namespace veq::engine
