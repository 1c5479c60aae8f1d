/*
 * Decides whose account gets the baits and which naming choices go with it. Person gathers the
 * inputs (the named or signed-in account, the stored settings, a copy of the state, two lookups)
 * and hands them to choosePerson, which does the weighing and takes its account checks as
 * functions so tests can replace them. OurBaits and SettledUser serve the later settings step: one
 * lists the baits that belong to an account, the other builds the user record from the choice.
 */
#include "install/install.h"

#include <fmt/format.h>

#include "baits/catalog.h"
#include "base/strings.h"
#include "people/people.h"
#include "platform/random.h"

namespace veq::install {

namespace {

// Carries over the naming fields alone: SID, name and folders stay those of `to`, because they
// come from a fresh lookup.
void copyNaming(UserInfo& to, const UserInfo& from) {
  to.Variant = from.Variant;
  to.Embedded = from.Embedded;
  to.Names = from.Names;
  to.DecoyBrowser = from.DecoyBrowser;
}

}  // namespace

// The settings record matches in any letter case, but the stored owners are a map keyed by the
// exact SID. A stored name that merely repeats the SID is passed over so the lookup still gets its
// turn.
std::string name(std::string_view sid, const config::State* state, const UserInfo& user) {
  if (str::EqualFold(user.SID, sid) && !user.Name.empty()) return user.Name;
  if (state) {
    if (auto it = state->BaitOwners.find(std::string(sid));
        it != state->BaitOwners.end() && !it->second.Name.empty() && it->second.Name != sid)
      return it->second.Name;
  }
  if (auto u = people::Lookup(sid); u && !u->Name.empty()) return u->Name;
  return std::string(sid);
}

Result<Choice> choosePerson(ChoiceInputs in) {
  const UserInfo settingsUser = in.settings ? in.settings->User : UserInfo{};
  std::string protectedSid;
  if (in.state) {
    (void)people::FillOwners(*in.state, settingsUser);  // in memory only
    // The recorded account wins over the planter worked out from the baits, and both win over the
    // settings' SID below.
    protectedSid = in.state->Protected;
    if (protectedSid.empty()) protectedSid = people::Planter(*in.state);
  }
  if (protectedSid.empty()) protectedSid = settingsUser.SID;
  const bool found = in.candidate.has_value();
  // Nobody was protected before, or it is the same account: no move and no note. Without a
  // candidate, the candidate's own error is the answer.
  if (protectedSid.empty() || (found && str::EqualFold(in.candidate->SID, protectedSid))) {
    if (!found) return Fail(in.candidate.error());
    return Choice{*in.candidate, "", false};
  }
  const config::State* state = in.state ? &*in.state : nullptr;
  const std::string before = name(protectedSid, state, settingsUser);
  if (in.named && found)
    return Choice{*in.candidate, fmt::format("moving protection from {} to {}, as asked", before, in.candidate->Name),
                  true};
  // An account that still exists keeps its protection even when someone else runs setup. Its
  // record comes from the settings, else the stored owner, else a lookup, and just the last of
  // these needs the naming choices copied in.
  if (in.exists(protectedSid)) {
    const UserInfo* stored = nullptr;
    if (state)
      if (auto it = state->BaitOwners.find(protectedSid); it != state->BaitOwners.end()) stored = &it->second;
    UserInfo kept;
    if (str::EqualFold(settingsUser.SID, protectedSid)) {
      kept = settingsUser;
    } else if (stored) {
      kept = *stored;
    } else {
      auto looked = in.lookup(protectedSid);
      if (!looked) return Failf("VEQ protects {}, whose folders can't be found: {}", before, looked.error().message());
      kept = std::move(*looked);
      copyNaming(kept, settingsUser);
    }
    std::string note = "keeps protecting " + kept.Name + ", whom VEQ was set up for";
    if (found && !in.candidate->Name.empty())
      note += " (" + in.candidate->Name + " isn't protected yet: VEQ protects one account for now)";
    return Choice{std::move(kept), std::move(note), false};
  }
  // The earlier account is gone, so protection moves to the candidate, if there is one.
  if (!found) return Fail(in.candidate.error());
  return Choice{*in.candidate, fmt::format("the account VEQ protected before ({}) is no longer on this {}", before, "PC"),
                true};
}

Result<Choice> Person(std::string_view given) {
  ChoiceInputs in;
  std::string note;
  if (!given.empty()) {
    auto u = people::ByName(given);
    if (!u) return Fail(u.error());
    in.candidate = std::move(*u);
    in.named = true;
  } else {
    auto c = people::CurrentCandidate();
    if (c) {
      in.candidate = std::move(c->User);
      note = std::move(c->Note);
    } else {
      in.candidate = std::unexpected(c.error());
    }
  }
  auto settings = config::LoadConfig();
  if (settings) in.settings = &*settings;
  if (auto st = config::LoadState()) in.state = std::move(*st);
  in.exists = [](std::string_view sid) { return people::Exists(sid); };
  in.lookup = [](std::string_view sid) { return people::Lookup(sid); };
  auto choice = choosePerson(std::move(in));
  // The session note goes last: "A" from the choice and "B" from the session give "A; B", and an
  // empty choice note gives "B" alone.
  if (choice && given.empty() && !note.empty()) choice->Note = choice->Note.empty() ? note : choice->Note + "; " + note;
  return choice;
}

std::set<std::string> OurBaits(std::string_view sid) {
  std::set<std::string> out;
  auto loaded = config::LoadState();
  if (!loaded) return out;
  config::State& st = *loaded;
  auto settings = config::LoadConfig();
  (void)people::FillOwners(st, settings ? settings->User : UserInfo{});  // in memory only
  // An ownerless bait is returned for whichever account is asked about.
  for (const auto& [id, bait] : st.Baits)
    if (bait.Status != "retired" && (bait.Owner.empty() || str::EqualFold(bait.Owner, sid))) out.insert(id);
  return out;
}

UserInfo SettledUser(const Choice& chosen, const config::Config* settings, const config::State* state,
                     const std::set<std::string>& chosenBaits) {
  UserInfo u = chosen.User;
  const UserInfo before = settings ? settings->User : UserInfo{};
  bool planted = false;
  if (state)
    for (const auto& [id, bait] : state->Baits)
      if (bait.Status != "retired") planted = true;
  u.Variant = before.Variant;
  bool fresh = false;
  // A new variant is 8 random bytes, so 16 hex digits. Once an unretired bait exists an empty
  // variant stays empty, since the planted names were made without one.
  if (u.Variant.empty() && !planted) {
    u.Variant = str::HexEncode(platform::RandomBytes(8));
    fresh = true;
  }
  u.Embedded = chosen.Moved ? std::map<std::string, std::string>{} : before.Embedded;
  // Names go with the variant, so a fresh one drops them too. Embedded places are dropped just
  // when protection moves to another account.
  u.Names = chosen.Moved || fresh ? std::map<std::string, std::string>{} : before.Names;
  u.DecoyBrowser = baits::ChooseHost(chosenBaits);
  return u;
}

}  // namespace veq::install
