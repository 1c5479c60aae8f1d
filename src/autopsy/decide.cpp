// The read verdict: did the caught program take real data ("read"), is there no sign of it
// ("no-sign"), or can't VEQ tell ("cannot-tell"); with the headline, the summary, the steps per
// store and the reasons for doubt.
#include <algorithm>

#include <fmt/format.h>

#include "autopsy/findings.h"
#include "autopsy/words.h"

namespace veq::autopsy::detail {

namespace {

// Turns the findings on one caught program into the verdict, headline, summary and steps of an
// autopsy. decide is the way in: it gathers the reads, the leads, the coverage and the reasons for
// doubt, asks netCheck about sending, then hands over to one of three answer functions. Reads come
// first, so doubt can qualify a "read" answer but not undo it; "no-sign" needs both leads and
// doubts to be empty. The helpers all write into the same Autopsy, and coverage has to be worked
// out before the doubts, which quote its unwatched stores.
std::string capital(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// All reads of one store id. A group is made together with its first read, so reads[0] exists, and
// since the reads arrive sorted by time it is the earliest one.
struct group {
  std::string store;
  std::vector<alerts::StoreRead> reads;
};

}  // namespace

// Skips rows that aren't watched or have no start time. A zero result means no row had a usable
// time, so the caller must test it before printing.
Time earliestSince(const std::vector<recorder::Coverage>& rows) {
  Time e;
  for (const auto& r : rows)
    if (r.Watched && !r.Since.IsZero() && (e.IsZero() || r.Since.Before(e))) e = r.Since;
  return e;
}

// Store ids are tested before kinds, so a store with advice of its own doesn't get the general
// line for its kind. A store that matches neither keeps the default text about saved passwords.
std::vector<std::string> advice(std::string_view store, std::string_view kind, std::string_view name) {
  std::string text = ": change the passwords saved in it.";
  if (store == "aws") text = ": deactivate them in the AWS console and make new ones.";
  else if (store == "ssh") text = ": remove them from every server and from GitHub, GitLab and the like, and make new ones.";
  else if (store == "credman" || store == "credman-local")
    text = ": change the passwords saved in it (Control Panel > Credential Manager).";
  else if (store == "discord")
    text = ": change your Discord password (that ends the stolen login) and check for messages sent in your name.";
  else if (store == "telegram")
    text = ": on your phone, open Telegram > Settings > Devices and terminate all other sessions.";
  else if (store == "filezilla") text = ": change the passwords of the servers saved in it.";
  else if (store == "git-credentials")
    text = ": revoke the tokens saved in it (GitHub > Settings > Developer settings, and the like).";
  else if (kind == "wallet")
    text = ": move the funds to a new wallet made on a clean device, now. Treat its recovery phrase as known to the thief.";
  else if (kind == "browser")
    text = ": from another device, sign out of every site you're logged in to in it (\"sign out of all devices\"), then "
           "change the passwords saved in it, email first. Stolen cookies stay valid until you sign out.";
  else if (kind == "session") text = ": sign out of all devices in it and change its password.";
  return {capital(std::string(name)) + text};
}

namespace {

// Doesn't look for steps already there, so callers must not pass the same store twice.
void addSteps(alerts::Autopsy& a, std::string_view store, std::string_view kind, std::string_view name) {
  for (auto& l : advice(store, kind, name)) a.Steps.push_back(std::move(l));
}

// Reads: what the recorder saw, what it holds open now, copies it holds open; by time.
std::vector<alerts::StoreRead> readsOf(const findings& f) {
  std::vector<alerts::StoreRead> reads;
  for (const auto& r : f.recorder.Reads) {
    alerts::StoreRead s{.Store = r.Store, .Name = r.StoreName, .Kind = r.Kind, .Path = r.Path, .At = r.First,
                        .Count = r.Count, .PID = r.PID, .Image = r.Image};
    // An empty Via means the program opened the file itself; otherwise Via is quoted as the link
    // to a program it started.
    s.How = r.Via.empty() ? "the flight recorder saw it open it"
                          : "the flight recorder saw a program it started open it (" + r.Via + ")";
    reads.push_back(std::move(s));
  }
  reads.insert(reads.end(), f.openReads.begin(), f.openReads.end());
  for (const auto& st : f.staged) {
    // A copy it holds open counts as a read. leadsOf takes just the ones skipped here, so a staged
    // file ends up as a read or a lead, not both.
    if (!st.held) continue;
    reads.push_back({.Store = st.store, .Name = st.name, .Kind = st.kind, .Path = st.path, .At = st.at,
                     .How = "a copy of it, byte for byte, is in " + st.what + " it has open"});
  }
  // The order decides which store the headline names first and which read speaks for its group.
  // Being stable, the sort keeps reads with equal times in the order added: recorder, open now,
  // staged.
  std::stable_sort(reads.begin(), reads.end(),
                   [](const alerts::StoreRead& x, const alerts::StoreRead& y) { return x.At.Before(y.At); });
  return reads;
}

// Leads: copies of real files it left but doesn't hold open, then the archive leads.
std::vector<std::string> leadsOf(const findings& f) {
  std::vector<std::string> leads;
  for (const auto& st : f.staged) {
    if (st.held) continue;
    leads.push_back(fmt::format(
        "A byte-for-byte copy of {}'s file appeared in {} at {}, while it was running. VEQ can't prove it made it, but "
        "nothing else normally copies that file there.",
        st.name, st.path, clock(st.at)));
  }
  // These go last because answerCannotTell quotes only leads[0], so a byte-for-byte copy takes
  // precedence over an archive lead.
  leads.insert(leads.end(), f.leads.begin(), f.leads.end());
  return leads;
}

// Which stores were watched (into the autopsy), which present ones weren't and why, how many are present.
struct coverage {
  std::vector<std::string> watchedNames, unwatched;
  int present = 0;
};

coverage coverageOf(alerts::Autopsy& a, const findings& f) {
  coverage cov;
  for (const auto& c : f.recorder.Stores) {
    a.Watched.push_back({.Store = c.Store, .Name = c.Name, .Kind = c.Kind, .Watched = c.Watched, .Absent = c.Absent,
                         .Since = c.Since, .Why = c.Why});
    // A watched store without files counts neither as present nor as unwatched, and the same goes
    // for an absent store that isn't watched. Both still appear in a.Watched.
    if (c.Watched && c.Files > 0) {
      // Rows may share a display name, which the headline should say once; present still counts
      // each such row.
      if (std::find(cov.watchedNames.begin(), cov.watchedNames.end(), c.Name) == cov.watchedNames.end())
        cov.watchedNames.push_back(c.Name);
      ++cov.present;
    } else if (!c.Watched && !c.Absent) {
      cov.unwatched.push_back(c.Name + ": " + c.Why);
      ++cov.present;
    }
  }
  return cov;
}

// The reasons VEQ may have missed a read.
std::vector<std::string> unsureOf(const findings& f, const std::vector<std::string>& unwatched) {
  // The order matters: unsure[0] is the one quoted in the headline or summary, so the genuine-app
  // reason comes before the recorder and start-time ones.
  std::vector<std::string> unsure;
  for (const auto& g : f.genuineStores) {
    // Drops a leading "your " so that the text doesn't read "the genuine your Chrome". The match
    // is case-sensitive.
    std::string n = g.Name.starts_with("your ") ? g.Name.substr(5) : g.Name;
    unsure.push_back("This is the genuine " + n +
                     " and it had been running normally: it opens its own passwords and cookies all the time, so VEQ "
                     "can't tell which of those opens were for the code that opened the fake profile. Treat what's "
                     "saved in that " +
                     n + " as taken.");
  }
  if (!f.recorderOK)
    unsure.push_back("The flight recorder, which notes who opens your real passwords, cookies and keys, wasn't running: " +
                     (f.recorderWhy.empty() ? std::string("it's switched off") : f.recorderWhy) + ".");
  if (f.started.IsZero())
    unsure.push_back("VEQ doesn't know when the program started (" +
                     (f.startedWhy.empty() ? std::string("it had exited") : f.startedWhy) +
                     "), so it can't tell how far back to look.");
  // The recorder's gaps, doubts and unwatched stores are listed only if it ran. If it didn't, the
  // line above already covers them all.
  if (f.recorderOK) {
    const auto& r = f.recorder;
    if (!r.Forgot.IsZero())
      unsure.push_back("VEQ's record of opens from before " + clock(r.Forgot) +
                       " is gone (it keeps a day's worth), and the program was already running then.");
    for (const auto& l : r.Lapses)
      unsure.push_back(fmt::format("Opens may have been missed around {}: {}.", clock(l.From), l.Why));
    for (const auto& d : r.Doubts)
      unsure.push_back(fmt::format("{} was opened at {} by a program VEQ can't pin on it for certain: {}.",
                                   capital(d.StoreName), clock(d.At), d.Why));
    // One present but unwatched store is enough to rule out "no-sign".
    for (const auto& u : unwatched) unsure.push_back(capital(u) + ".");
  }
  return unsure;
}

// "read": what it opened, store by store, with the steps for each (and for the genuine apps' stores).
void answerRead(alerts::Autopsy& a, const findings& f, const std::vector<alerts::StoreRead>& reads,
                const std::vector<std::string>& unsure, const netVerdict& v) {
  std::vector<group> groups;
  for (const auto& r : reads) {
    // A linear search keeps the groups in order of first read, which a map keyed by store id would
    // lose.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const group& g) { return g.store == r.Store; });
    if (it == groups.end()) groups.push_back({r.Store, {r}});
    else it->reads.push_back(r);
  }
  a.Answer = "read";
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.reads[0].Name);
  const std::string l = joinNames(names);
  if (v.sent == "sent")
    a.Headline = "It opened " + l + " and then connected to " + hosts(v.after) + ", so assume it was sent. Act on it now.";
  else if (v.sent == "nothing")
    a.Headline = "It opened " + l +
                 ", but it was frozen before it sent anything: nothing left this PC. End it; you don't need to change "
                 "anything.";
  else
    a.Headline = "It opened " + l + ". Act on it now.";
  for (const auto& g : groups) {
    const auto& r = g.reads[0];
    // One line per store: the files come from the whole group, but the time and the way it was
    // seen come from its first read.
    std::string line = fmt::format("{}: {} at {}", capital(r.Name), fileList(g.reads), clock(r.At));
    if (auto rel = relBait(r.At, f.baitAt); !rel.empty()) line += ", " + rel;
    a.Summary.push_back(line + " (" + r.How + ").");
    // If nothing was sent, the stolen data didn't leave the PC, so no steps are given, in line
    // with the headline.
    if (v.sent != "nothing") addSteps(a, r.Store, r.Kind, r.Name);
  }
  // Only the first doubt is quoted here; the full list is in a.Unsure.
  if (!unsure.empty()) a.Summary.push_back("It may have taken more than this: " + lower(unsure[0]));
  if (v.sent != "nothing") {
    for (const auto& g : f.genuineStores) {
      // A genuine app's store that was also read got its steps in the loop above, so it is skipped
      // to avoid giving them twice.
      bool read = std::any_of(groups.begin(), groups.end(), [&](const group& gr) { return gr.store == g.ID; });
      if (!read) addSteps(a, g.ID, g.Kind, g.Name);
    }
  }
  netWords(a, v, f);
}

// "no-sign": what VEQ watched the whole time, and what that can't see.
void answerNoSign(alerts::Autopsy& a, const findings& f, const coverage& cov, const netVerdict& v) {
  a.Answer = "no-sign";
  // Reached only without doubts, and an unwatched store would have been one. So the stores counted
  // here were all watched, and watchedNames isn't empty.
  if (cov.present > 0) {
    auto e = earliestSince(f.recorder.Stores);
    a.Headline = "No sign it read anything real. VEQ was watching " + joinNames(cov.watchedNames) +
                 (e.IsZero() ? std::string() : " (since " + day(e) + ")") +
                 " the whole time it ran, and saw it open none of them.";
    a.Summary.push_back(
        "That's what VEQ saw, not proof: VEQ sees a file being opened through Windows' own file auditing. A program "
        "that reads the disk underneath the file system, reads a shadow copy, or has your browser hand it the data "
        "(through its debugging port, or code injected into it) doesn't show up as opening the file, and "
        "connections it had already closed aren't known.");
  } else {
    a.Headline =
        "No sign it read anything real: VEQ found none of the usual places your passwords, cookies, wallets and keys "
        "are kept on this PC, so there was nothing of that kind to take.";
    a.Summary.push_back("VEQ only knows the places listed in its catalog; data kept anywhere else wasn't watched.");
  }
  netNeutral(a, v);
}

// The steps for every store VEQ couldn't see whole, when it can't tell.
void stepsForUnseen(alerts::Autopsy& a, const findings& f) {
  for (const auto& g : f.genuineStores) addSteps(a, g.ID, g.Kind, g.Name);
  // A hole in the recorder's view as a whole puts every store that isn't absent in question.
  // Without one, only unwatched or doubted stores get steps.
  const bool gap = !f.recorderOK || f.started.IsZero() || !f.recorder.Lapses.empty() || !f.recorder.Forgot.IsZero();
  std::set<std::string> doubted;
  for (const auto& d : f.recorder.Doubts) doubted.insert(d.Store);
  // With a held copy the answer would have been "read", so the copies seen here are the ones
  // reported as leads.
  for (const auto& st : f.staged) doubted.insert(st.store);
  for (const auto& c : f.recorder.Stores) {
    const bool isDoubted = doubted.contains(c.Store);
    // An absent store has nothing to protect, unless a doubt or a staged copy points at it.
    if (c.Absent && !c.Watched && !isDoubted) continue;
    const bool unseen = gap || !c.Watched || isDoubted;
    // Genuine apps' stores got their steps at the top of this function.
    const bool genuine = std::any_of(f.genuineStores.begin(), f.genuineStores.end(),
                                     [&](const baits::Store& g) { return g.ID == c.Store; });
    if (unseen && !genuine) addSteps(a, c.Store, c.Kind, c.Name);
  }
}

// "cannot-tell": the first lead or doubt, and what to treat as taken.
void answerCannotTell(alerts::Autopsy& a, const findings& f, const std::vector<std::string>& leads,
                      const std::vector<std::string>& unsure, const coverage& cov, const netVerdict& v) {
  a.Answer = "cannot-tell";
  // Needs at least one lead or doubt, which decide guarantees; with both lists empty, unsure[0]
  // would be out of range. A lead wins because it points at a particular file.
  const std::string r = !leads.empty() ? leads[0] : unsure[0];
  if (v.sent == "sent") {
    a.Headline = "VEQ can't tell whether it read anything real, and it connected to " + hosts(v.after) +
                 " while it ran. " + r;
  } else if (v.sent == "nothing") {
    // The reason for doubt moves to the summary here, so that the headline can end on the good
    // news.
    a.Headline =
        "VEQ can't tell whether it read anything real, but nothing it ran sent anything over the network before it was "
        "frozen: nothing left this PC. You don't need to change anything.";
    a.Summary.push_back("Why VEQ can't tell what it read: " + lower(r));
  } else {
    a.Headline = "VEQ can't tell whether it read anything real. " + r;
  }
  // With the recorder down, having seen no open would mean nothing, so the line is left out.
  if (!cov.watchedNames.empty() && f.recorderOK)
    a.Summary.push_back("It saw no open of " + joinNames(cov.watchedNames) + " by it while it ran.");
  if (v.sent != "nothing") {
    // Introduces the steps that the next call adds to a.Steps.
    a.Summary.push_back("To be safe, treat what VEQ couldn't see as taken:");
    stepsForUnseen(a, f);
  }
  netWords(a, v, f);
}

}  // namespace

void decide(alerts::Autopsy& a, findings f) {
  a.ProcessStart = f.started;
  a.BaitAt = f.baitAt;
  const auto reads = readsOf(f);
  a.Reads = reads;
  const auto leads = leadsOf(f);
  a.Leads = leads;
  const coverage cov = coverageOf(a, f);
  const auto unsure = unsureOf(f, cov.unwatched);
  a.Unsure = unsure;
  // The second argument is true only when there is neither doubt nor lead, the same test that
  // picks "no-sign" below.
  const auto v = netCheck(reads, unsure.empty() && leads.empty(), f);
  // Reads are tested first, so one read gives "read" however many doubts there are. The last
  // branch is left with at least one lead or doubt, as answerCannotTell requires.
  if (!reads.empty()) answerRead(a, f, reads, unsure, v);
  else if (unsure.empty() && leads.empty()) answerNoSign(a, f, cov, v);
  else answerCannotTell(a, f, leads, unsure, cov, v);
}

}  // namespace veq::autopsy::detail
