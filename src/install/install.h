// The protected person: which account's folders the baits go into, chosen when the system is
// installed or set up again, and the set of baits planted for an account.
//   auto who = install::Person(nameGiven);  // who->User, who->Note, who->Moved
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::install {

using config::UserInfo;

// The chosen account, a note for the person (may be empty), and whether protection moves away
// from the account protected before.
struct Choice {
  UserInfo User;
  std::string Note;
  bool Moved = false;
};

// The account to protect: the one named (by name), else the account signed in where setup runs.
Result<Choice> Person(std::string_view name);

// What the choice is made from. The state is a copy: owners filled in here are never saved.
struct ChoiceInputs {
  Result<UserInfo> candidate = std::unexpected(Error("no candidate"));
  const config::Config* settings = nullptr;
  std::optional<config::State> state;
  bool named = false;
  std::function<bool(std::string_view sid)> exists;
  std::function<Result<UserInfo>(std::string_view sid)> lookup;
};
Result<Choice> choosePerson(ChoiceInputs in);

// The display name of an account: the record's own name, a stored owner's name, the account
// lookup's name, else the SID itself.
std::string name(std::string_view sid, const config::State* state, const UserInfo& user);

// Ids of the baits planted for the account (a bait without an owner counts as its own; retired
// baits never count). Empty when the state can't be read.
std::set<std::string> OurBaits(std::string_view sid);

// The settings step's record: the chosen account with the install's naming choices carried over,
// or made afresh (Variant) when nothing is planted yet.
UserInfo SettledUser(const Choice& chosen, const config::Config* settings, const config::State* state,
                     const std::set<std::string>& chosenBaits);

}  // namespace veq::install
