/*
 * Brings the planted baits in line with the chosen ones: takes away what no longer belongs,
 * repairs what is there, plants what is missing and puts the outcome into words. The changes to
 * the bait records happen inside config::UpdateState, so files and records move together. Renaming
 * and replanting take baits away, drop their records and then leave the planting to SyncBaits,
 * which treats a chosen bait without a record as missing. Baits that live inside a decoy browser
 * are taken away before the others. Other functions here prepare the settings and tokens that this
 * planting works from.
 */
#include "install/sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "baits/guarded.h"
#include "baits/journal.h"
#include "baits/locations.h"
#include "baits/persona.h"
#include "baits/plant.h"
#include "baits/random.h"
#include "baits/waiting.h"
#include "baits/folders.h"
#include "baits/names.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "install/install.h"
#include "platform/random.h"
#include "canary/canary.h"
#include "paths/paths.h"
#include "people/people.h"

namespace veq::install {

namespace {

// Compares without regard to letter case. The length is checked first because std::equal with
// three iterators would read past the end of a shorter b.
bool sameSID(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Null when the id isn't chosen. The pointer leads into settings.Baits, so it must not be kept
// across a change to that list.
const config::BaitConfig* chosenOf(const config::Config& settings, std::string_view id) {
  for (const auto& b : settings.Baits)
    if (b.ID == id) return &b;
  return nullptr;
}

// The cast keeps bytes above 127 from reaching std::tolower as negative numbers, for which it is
// undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A bait that lives inside a decoy browser: its catalog entry requires one.
bool livesInDecoy(std::string_view id) {
  // An id the catalog doesn't know, such as a custom one, gives false and so falls into the second
  // sweep.
  auto [entry, known] = baits::ByID(id);
  return known && !entry.RequiresAny.empty();
}

// The ids of one sweep over the baits: those living inside a decoy browser, or all the others.
std::vector<std::string> sweep(const config::State& state, bool decoySweep) {
  // The ids are copied out so that callers can erase from state.Baits while they walk the list.
  std::vector<std::string> ids;
  for (const auto& [id, b] : state.Baits)
    if (livesInDecoy(id) == decoySweep) ids.push_back(id);
  return ids;
}

// Takes away the baits of one sweep that are no longer wanted where they are.
void takeAway(config::State& state, const config::Config& settings, const std::string& host, bool decoySweep,
              planting& pl) {
  const config::UserInfo& P = settings.User;
  for (const auto& id : sweep(state, decoySweep)) {
    // Refers to the record inside the map, so it is gone as soon as the id is erased; nothing may
    // use b after that.
    auto& b = state.Baits.at(id);
    auto [entry, known] = baits::ByID(id);
    const config::BaitConfig* chosen = chosenOf(settings, id);
    // A bait with a path of its own isn't bound to one account's folders, so a different owner is
    // no reason to move it.
    const bool custom = chosen && !chosen->Path.empty();
    const bool otherOwner = !b.Owner.empty() && !sameSID(b.Owner, P.SID);
    // A bait goes when it is no longer chosen, when it is a catalog bait in another account's
    // folders, or when it lives in a decoy browser other than the current host, judged by its
    // first file.
    bool away = !chosen || (!custom && otherOwner) ||
                (known && !entry.RequiresAny.empty() && !b.Files.empty() && !paths::Under(b.Files.front().Path, host));
    if (!away) continue;
    const bool foreign = otherOwner && !custom;
    // A retired bait of another account loses its record without any file being touched. If it is
    // still chosen, the planting that follows can then make it anew for this account.
    if (foreign && b.Status == baits::kStatusRetired) {
      state.Baits.erase(id);
      continue;
    }
    Status s = baits::Remove(b, state.OwnerOf(&b, P));
    if (s) {
      // The record goes only after the files did. A bait that just changed its decoy browser is in
      // neither count: it is still chosen and has the same owner.
      state.Baits.erase(id);
      if (foreign)
        ++pl.moved;
      else if (!chosen)
        ++pl.removed;
      continue;
    }
    // On failure the record stays, so the next sync tries again. Baits in another account and
    // refusals by Windows become notes; anything else becomes an error, which makes plantBaits
    // fail.
    const std::string why = s.error().message();
    if (foreign)
      pl.notes.push_back(fmt::format("{} stays in the other account's folders for now ({})", b.Name, why));
    else if (baits::Refused(s.error()))
      pl.notes.push_back(fmt::format("Windows didn't let setup take away {} yet ({}); it stays for now", b.Name, why));
    else
      pl.errs.push_back(
          fmt::format("couldn't take away bait {} ({}); it stays in place for now, try again in a moment", id, why));
  }
}

// The first four bytes of the hash as eight hex digits. Ids of custom baits are built from this,
// so a different hash or length would no longer match the ids already stored.
std::string sha1Hex4(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", md[0], md[1], md[2], md[3]);
}

// One token to ask for: its kind, the bait it belongs to and the memo passed along with the
// request.
struct Kind {
  std::string_view kind, bait, memo;
};
// The kind is also the key under which a token is found again in the secrets, so changing it here
// would make a second token for the same bait.
constexpr Kind kTokenKinds[] = {
    {"aws_keys", "aws",
     "Vequell: someone used the AWS keys from a decoy ~/.aws/credentials file. Treat that PC as compromised."},
    {"web", "passwords", "Vequell: someone opened the link from a decoy passwords.txt. Treat that PC as compromised."},
};

}  // namespace

// Works on the state it is given and leaves saving to the caller. The order matters: owners are
// filled in before takeAway compares them, and old baits are gone before new ones are planted.
planting syncBaitsIn(config::State& state, const config::Config& settings, const config::Secrets& secrets,
                     const baits::Journal* journal, const ProgressFn& progress) {
  planting pl;
  const config::UserInfo& P = settings.User;
  (void)people::FillOwners(state, P);  // whether any owner was new does not matter here
  baits::Gen gen = baits::GenFromPersona(state.Persona);
  // Written back so that the next sync starts from the same persona as this one.
  state.Persona = gen.Persona();
  // Has to be done before the first Repair or Create, since both take their content from gen.
  // Should two tokens share a kind, the later one wins.
  for (const auto& t : secrets.Canary.Tokens) gen.Canary[t.Kind] = t.Data;

  const std::string host = baits::BrowserUserData(P.DecoyBrowser, P);
  // The baits inside the browser go first, because their files lie in folders that the browser
  // bait may have made.
  takeAway(state, settings, host, true, pl);
  takeAway(state, settings, host, false, pl);

  const Time now = Now();
  const auto total = static_cast<std::int64_t>(settings.Baits.size());
  std::int64_t done = 0;
  for (const auto& chosen : settings.Baits) {
    // Called before each bait with the number finished so far: three baits give 0, 1 and 2 of 3,
    // and the call after the loop gives 3 of 3.
    if (progress) progress(done, total, "baits");
    ++done;
    auto entry = baits::SpecFor(chosen.ID, chosen.Path);
    // A choice without a spec is skipped but still counts as done.
    if (!entry) continue;
    if (auto it = state.Baits.find(chosen.ID); it != state.Baits.end()) {
      auto& b = it->second;
      // A retired bait is neither checked nor repaired, and since its record stays it isn't
      // planted again either.
      if (b.Status == baits::kStatusRetired) continue;
      auto found = baits::Check(b);
      // The health check reports; the journal lets the next planting take back a file made here
      // that the state never got.
      if (!found.empty()) (void)baits::Repair(b, *entry, state.OwnerOf(&b, P), gen, found, journal);
      continue;
    }
    // A marker for this bait means it isn't planted at all, so it has nothing left to wait for.
    if (!baits::InstalledMarker(*entry, P).empty()) {
      state.Waiting.erase(chosen.ID);
      continue;
    }
    baits::Planted made = baits::Create(*entry, P, gen, journal);
    // The order of the conditions matters: Discard undoes the attempt and must run only after a
    // refusal. If it can't clear away what was made, the bait is handled as an error below and its
    // files stay on record.
    if (made.Err && baits::Refused(*made.Err) && baits::Discard(&made.Bait, P)) {
      baits::Wait(state, *entry, P, *made.Err, now);
      pl.waiting.push_back(entry->Name);
      continue;
    }
    if (made.Err) {
      // The error is reported either way, but a record is kept only when files were made, so that
      // they can be found and repaired later.
      pl.errs.push_back(made.Err->message());
      if (made.Bait.Files.empty()) continue;
      // A partly planted bait is not in place: its missing files come with a later check.
      made.Bait.Status = std::string(baits::kStatusError);
      made.Bait.StatusNote = made.Err->message();
    }
    // This also covers a partly planted bait, which therefore counts as created.
    state.Baits[chosen.ID] = std::move(made.Bait);
    state.Waiting.erase(chosen.ID);
    ++pl.created;
  }

  if (progress && total > 0) progress(total, total, "baits");
  // Waiting ends for baits that are no longer chosen, have a record by now or were waiting for
  // another account.
  std::erase_if(state.Waiting, [&](const auto& kv) {
    return !chosenOf(settings, kv.first) || state.Baits.contains(kv.first) || kv.second.Owner != P.SID;
  });
  // Counts chosen baits with a record that isn't retired, including those in the error state.
  // Waiting baits have no record and are left out.
  for (const auto& chosen : settings.Baits) {
    auto it = state.Baits.find(chosen.ID);
    if (it != state.Baits.end() && it->second.Status != baits::kStatusRetired) ++pl.n;
  }
  if (!P.SID.empty()) state.RecordOwner(P);
  state.Protected = P.SID;
  // Asked after the waiting list was tidied up, and one reason stands for all the waiting baits.
  // The hint is added only when there is one.
  if (!pl.waiting.empty()) {
    auto why = baits::WaitingWhy(state, P);
    pl.waitWhy = why.Hint.empty() ? why.Why : why.Why + ". To allow it: " + why.Hint;
  }
  return pl;
}

// Two names give "2 baits wait (a, b): why". An empty list would read "0 baits wait", so words()
// calls this only when something waits.
std::string waitingWords(const std::vector<std::string>& names, std::string_view why) {
  std::string head = names.size() == 1 ? "1 bait waits" : fmt::format("{} baits wait", names.size());
  return fmt::format("{} ({}): {}", head, fmt::join(names, ", "), why);
}

// With 10 in place, 3 of them new, and 2 waiting, this starts "10 of 12 in place, 3 new; 2 baits
// wait".
std::string words(const planting& pl, std::string_view name) {
  std::string out = pl.waiting.empty()
                        ? fmt::format("{} in place", pl.n)
                        : fmt::format("{} of {} in place", pl.n, pl.n + static_cast<int>(pl.waiting.size()));
  // When everything in place is new, as on a first install, the number would just repeat the first
  // one.
  if (pl.created > 0 && pl.created != pl.n) out += fmt::format(", {} new", pl.created);
  if (pl.removed > 0) out += fmt::format(", {} removed", pl.removed);
  if (pl.moved > 0) out += fmt::format(", {} moved to {}'s folders", pl.moved, name);
  if (!pl.waiting.empty()) out += "; " + waitingWords(pl.waiting, pl.waitWhy);
  if (!pl.notes.empty()) out += fmt::format("; {}", fmt::join(pl.notes, "; "));
  return out;
}

// The journal brackets the change to the state: Begin inside the update, Committed after it. Files
// made in a run that breaks off in between stay known to the journal.
Result<std::string> plantBaits(const config::Config& settings, const config::Secrets& secrets,
                               const ProgressFn& progress) {
  planting pl;
  const baits::Journal journal = baits::PlantingJournal();
  std::string mark;
  Status s = config::UpdateState([&](config::State& st) -> Status {
    // What an earlier planting made and never got into the state goes first.
    mark = journal.Begin(st, settings.User);
    // The update succeeds even when some baits failed, so the records of those that were planted
    // are saved. The errors are reported further down.
    pl = syncBaitsIn(st, settings, secrets, &journal, progress);
    return {};
  });
  // Leaves before Committed, so the next Begin can still clear away the files made in this run.
  if (!s) return Fail(s.error());
  journal.Committed(mark);  // the state now holds all that was made
  if (!pl.errs.empty()) return Fail(fmt::format("{}", fmt::join(pl.errs, "; ")));
  return words(pl, settings.User.Name);
}

// Secrets that can't be read count as empty: the baits are still planted, just without tokens.
Result<std::string> SyncBaits(const config::Config& settings, const ProgressFn& progress) {
  auto secrets = config::LoadSecrets();
  return plantBaits(settings, secrets ? *secrets : config::Secrets{}, progress);
}

// A state that can't be read counts as nothing planted, and so do retired baits.
bool anyPlanted() {
  auto st = config::LoadState();
  if (!st) return false;
  for (const auto& [id, b] : st->Baits)
    if (b.Status != baits::kStatusRetired) return true;
  return false;
}

// The path is cleaned and lowercased first, so C:\Docs\A.txt and c:\docs\a.txt get the same id.
std::string CustomID(std::string_view path) { return "custom-" + sha1Hex4(lower(winpath::Clean(path))); }

// Asks just for the kinds that are missing, then saves secrets and settings. The count of tokens
// made and an error can both be set: one token may work while the other fails.
TokensMade MakeCanaryTokens(config::Config& settings, config::Secrets& secrets, std::string_view email,
                            const canary::Service& service) {
  TokensMade out;
  secrets.Canary.Email = std::string(email);
  std::vector<std::string> failed;
  // Made once, so the same context serves the requests of the whole loop.
  const auto ctx = platform::HttpContext::WithTimeout(std::chrono::seconds(60));
  for (const Kind& k : kTokenKinds) {
    bool have = std::any_of(secrets.Canary.Tokens.begin(), secrets.Canary.Tokens.end(),
                            [&](const auto& t) { return t.Kind == k.kind; });
    // A kind that is already there isn't asked for again, so a second try after a partial failure
    // makes the missing one alone. The email of the existing token isn't compared.
    if (have) continue;
    auto token = canary::Create(ctx, k.kind, email, k.memo, k.bait, service);
    if (!token) {
      failed.push_back(token.error().message());
      continue;
    }
    secrets.Canary.Tokens.push_back(std::move(*token));
    ++out.made;
  }
  // Tokens on only when there is one to put into the baits.
  settings.CanaryEnabled = !secrets.Canary.Tokens.empty();
  // The secrets are saved before the settings, so the stored settings never switch tokens on when
  // saving the tokens themselves failed.
  if (auto s = config::SaveSecrets(secrets); !s) {
    out.err = s;
    return out;
  }
  if (auto s = config::SaveConfig(settings); !s) {
    out.err = s;
    return out;
  }
  // Failed requests are reported last, after the tokens that did work were saved.
  if (!failed.empty()) out.err = Fail(fmt::format("{}", fmt::join(failed, "; ")));
  return out;
}

// Builds the settings in memory only; nothing is saved or planted.
config::Config RecommendedSettings(const config::UserInfo& person) {
  config::Config cfg = config::Default();
  cfg.User = person;
  std::set<std::string> ids;
  for (const auto& av : baits::Plan({}, cfg.User))
    if (av.Available && av.Spec.Default) {
      cfg.Baits.push_back({av.Spec.ID, ""});
      ids.insert(av.Spec.ID);
    }
  // The browser is chosen after the loop because the choice depends on the full set of ids.
  cfg.User.DecoyBrowser = baits::ChooseHost(ids);
  return cfg;
}

// Applies to baits that go inside something else. A planted bait keeps the profile on record,
// since its files are there; one that isn't planted, or has an empty entry, gets a free profile.
void placeEmbedded(config::Config& settings, const std::set<std::string>& planted, const baits::Spec& entry) {
  if (!entry.Inside) return;
  auto& embedded = settings.User.Embedded;
  if (planted.contains(entry.ID)) {
    auto it = embedded.find(entry.ID);
    if (it != embedded.end() && !it->second.empty()) return;
  }
  embedded[entry.ID] = baits::FreeProfile(entry, settings.User);
}

// Adds the bait to the settings and saves them. Planting is left to a later sync, and a refusal
// returns before anything is saved.
Status AddCatalogBait(config::Config& settings, std::string_view id) {
  auto [entry, known] = baits::ByID(id);
  if (!known) return Failf("no bait {} in the catalog (see `veq bait catalog`)", Quote(id));
  if (chosenOf(settings, id)) return Failf("{} is already planted", id);
  config::UserInfo& P = settings.User;
  const std::set<std::string> planted = OurBaits(P.SID);
  // Has to happen before Plan, which is given P. The new id joins the chosen ones so that the
  // browser suits it too.
  if (P.DecoyBrowser.empty()) {
    std::set<std::string> ids{std::string(id)};
    for (const auto& b : settings.Baits) ids.insert(b.ID);
    P.DecoyBrowser = baits::ChooseHost(ids);
  }
  for (const auto& a : baits::Plan(planted, P)) {
    if (a.Spec.ID != id) continue;
    if (!a.Available) return Failf("{} doesn't fit this PC: {}", entry.Name, a.Reason);
    break;
  }
  placeEmbedded(settings, planted, entry);
  // A bait that is already planted keeps its names, as its files lie under them.
  if (!planted.contains(entry.ID)) (void)baits::Settle(P, {}, entry);  // a name left taken is planted as it is
  settings.Baits.push_back({std::string(id), ""});
  return config::SaveConfig(settings);
}

// A path that is no longer accepted becomes a note and not an error, so the remaining custom baits
// are kept.
CustomBaits customBaits(const std::vector<std::string>& paths, const config::UserInfo& person) {
  CustomBaits out;
  for (const auto& path : paths) {
    auto checked = baits::CustomPath(winpath::Clean(path), person);
    if (!checked) {
      out.notes.push_back(fmt::format("{} is no longer a bait ({})", path, checked.error().message()));
      continue;
    }
    // The id comes from the checked path, the same one that is stored, and not from the text
    // passed in.
    out.baits.push_back({CustomID(*checked), *checked});
  }
  return out;
}

// Picks new names, saves them, takes away the baits whose place changed and lets SyncBaits plant
// them again.
Result<std::string> RenameBaits(config::Config& settings, const ProgressFn& progress) {
  config::UserInfo& P = settings.User;
  // Eight random bytes give 16 hex digits. The old names are cleared too, so that Settle works
  // from the new variant.
  P.Variant = str::HexEncode(platform::RandomBytes(8));
  P.Names.clear();
  // The system's own bait files don't count as taken by someone else.
  std::set<std::string> skip;
  if (auto st = config::LoadState())
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files) skip.insert(paths::Key(f.Path));
  for (const auto& chosen : settings.Baits) {
    // Custom baits lie where the user put them and aren't renamed.
    if (!chosen.Path.empty()) continue;
    auto [entry, known] = baits::ByID(chosen.ID);
    if (known) (void)baits::Settle(P, skip, entry);  // a name left taken keeps its bait where it is
  }
  // Saved before any bait is taken away, so a failed save leaves the planted baits as they are.
  if (auto s = config::SaveConfig(settings); !s) return Fail(s.error());
  int renamed = 0;
  Status s = config::UpdateState([&](config::State& st) -> Status {
    (void)people::FillOwners(st, P);  // whether any owner was new does not matter here
    for (bool decoySweep : {true, false}) {
      for (const auto& id : sweep(st, decoySweep)) {
        auto& b = st.Baits.at(id);
        auto [entry, known] = baits::ByID(id);
        const config::BaitConfig* chosen = chosenOf(settings, id);
        if (!known || (chosen && !chosen->Path.empty()) || b.Status == baits::kStatusRetired) continue;
        // A bait that the new names leave in the same place isn't touched.
        if (!baits::Moved(b, entry, P)) continue;
        // A bait that can't be taken away stays planted under its old names.
        if (!baits::Remove(b, st.OwnerOf(&b, P))) continue;
        // Without its record the bait counts as missing, and the sync at the end plants it under
        // the new names.
        st.Baits.erase(id);
        ++renamed;
      }
    }
    return {};
  });
  if (!s) return Fail(s.error());
  if (auto synced = SyncBaits(settings, progress); !synced) return Fail(synced.error());
  // Counts the baits taken away: if five changed places and one couldn't be removed, this says 4.
  return fmt::format("{} baits renamed", renamed);
}

namespace {

// The baits living inside the bait (their first file lies in a folder it made), then the bait.
struct Replanting {
  // In the order of removal, inner baits first. Once refused is set, the list may be incomplete
  // and must not be used.
  std::vector<std::string> ids;
  std::optional<Error> refused;
};

Replanting replantList(const config::State& st, std::string_view id) {
  Replanting out;
  auto self = st.Baits.find(std::string(id));
  // Null when the bait has no record. The code below dereferences rec, so it relies on Replantable
  // giving a reason for null.
  const config::BaitState* rec = self == st.Baits.end() ? nullptr : &self->second;
  if (auto why = baits::Replantable(rec); !why.empty()) {
    out.refused = Error(fmt::format("{} wasn't replanted: {}", id, why));
    return out;
  }
  for (const auto& [other, b] : st.Baits) {
    if (other == id || !livesInDecoy(other) || b.Status == baits::kStatusRetired || b.Files.empty()) continue;
    const std::string& first = b.Files.front().Path;
    // A bait counts as living inside when its first file lies in a folder this one created. If
    // this one created no folders, the list holds just itself.
    if (std::none_of(rec->CreatedDirs.begin(), rec->CreatedDirs.end(),
                     [&](const std::string& d) { return paths::Under(first, d); }))
      continue;
    // One inner bait that can't be replanted stops the whole request before anything is removed.
    if (auto why = baits::Replantable(&b); !why.empty()) {
      out.refused = Error(fmt::format("{} wasn't replanted: {}, which lives inside it: {}", id, other, why));
      return out;
    }
    out.ids.push_back(other);
  }
  out.ids.emplace_back(id);
  return out;
}

}  // namespace

// Takes the bait and those inside it away in one update, plants them again through SyncBaits and
// then reads the state to see whether it worked.
Result<std::string> ReplantBait(const config::Config& settings, std::string_view id, const ProgressFn& progress) {
  if (!chosenOf(settings, id)) return Failf("no bait {}", Quote(id));
  const config::UserInfo& P = settings.User;
  std::vector<std::string> names;
  // Kept outside the update on purpose: returning the failure from there would discard the state,
  // including the records already erased for baits that are gone.
  std::optional<Error> removal;
  Status s = config::UpdateState([&](config::State& st) -> Status {
    (void)people::FillOwners(st, P);  // whether any owner was new does not matter here
    Replanting list = replantList(st, id);
    if (list.refused) return Fail(*list.refused);  // nothing is saved
    for (const auto& one : list.ids) {
      auto& b = st.Baits.at(one);
      if (Status r = baits::Remove(b, st.OwnerOf(&b, P)); !r) {
        // What was taken away so far is saved; the rest stays as it is.
        removal = Error(fmt::format("couldn't take {} away to plant it again ({}); what's left of it stays as it is, "
                                    "try again in a moment",
                                    one, r.error().message()));
        break;
      }
      // Copied before the erase, which destroys the record that b refers to.
      names.push_back(b.Name);
      st.Baits.erase(one);
    }
    return {};
  });
  if (!s) return Fail(s.error());
  // Runs even after a failed removal, so that the baits taken away before it are planted again.
  auto synced = SyncBaits(settings, progress);
  if (!synced) {
    if (removal)
      return Fail(Error(fmt::format("{}; and planting again: {}", removal->message(), synced.error().message()),
                        synced.error().code()));
    return Fail(synced.error());
  }
  if (removal) return Fail(*removal);
  // A sync can succeed while this bait still waits or was left out, so the stored status decides
  // the answer.
  auto st = config::LoadState();
  if (!st) return Fail(st.error());
  auto it = st->Baits.find(std::string(id));
  if (it != st->Baits.end() && it->second.Status == baits::kStatusOK)
    return fmt::format("planted again with fresh fake content: {}", fmt::join(names, ", "));
  return Failf("{} was taken away but couldn't be planted again: veq doctor --fix tries once more", id);
}

// Secrets that can't be read give an empty list, the same as having no tokens; tokens without a
// link are skipped.
std::vector<std::string> CanaryLinks() {
  std::vector<std::string> out;
  auto secrets = config::LoadSecrets();
  if (!secrets) return out;
  for (const auto& t : secrets->Canary.Tokens)
    if (!t.ManageURL.empty()) out.push_back(t.ManageURL);
  return out;
}

}  // namespace veq::install
