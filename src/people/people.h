// The accounts of this PC as the baits see them: an account (by SID or by name) turned into its
// profile folder and the five known folders the baits use, the account a setup protects by
// default (the person signed in to the session, not necessarily the administrator who runs it),
// and the owners of planted baits in the shared state. Only reads Windows.
//   auto who = people::Current();            // the account to protect by default
//   if (people::FillOwners(st, cfg.User)) ...  // inside a state update
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::people {

using config::UserInfo;

// The account's record: SID, name and folders (its own shell folders when its hive is loaded,
// else the profile's defaults). "account %s has no profile on this PC" without a profile.
Result<UserInfo> Lookup(std::string_view sid);
// Lookup of a user account by name (blanks, slashes and backslashes around it ignored);
// "%s: no such account on this PC" otherwise.
Result<UserInfo> ByName(std::string_view name);
// The account can be looked up and its profile folder is a folder.
bool Exists(std::string_view sid);
// Whether accounts are named; always false.
bool Named();
// The path lies strictly inside one of the record's profile or known folders.
bool Under(std::string_view path, const UserInfo& user);

// The account that owns planted baits whose first file lies in its folders; functions given as
// empty use ownerOfPath and Lookup (tests pass their own).
struct OwnerLookups {
  std::function<std::string(std::string_view path)> ownerOfPath;
  std::function<Result<UserInfo>(std::string_view sid)> lookup;
};
// Sets the Owner of every bait with files and no owner, and records the accounts other than the
// protected one in BaitOwners; true when any owner was set.
bool FillOwners(config::State& state, const UserInfo& protectedUser, const OwnerLookups& with = {});
// The owner of the oldest live bait with files; ties go to the smaller SID text; empty for none.
std::string Planter(const config::State& state);

// The account signed in to this process's session, or empty; note says why the signed-in
// account couldn't be used when it couldn't be looked up.
struct SessionUser {
  std::string SID;
  std::string Note;
};
SessionUser SessionAccount();

// The account to protect by default: the one signed in to the session where setup runs, else the
// one it runs as. Note is set when the signed-in account couldn't be looked up.
struct Candidate {
  UserInfo User;
  std::string Note;
};
Result<Candidate> CurrentCandidate();
// CurrentCandidate's account.
Result<UserInfo> Current();

// The account whose profile folder holds the path (the longest such folder), or empty.
std::string ownerOfPath(std::string_view path);

namespace detail {
// The record of the account the command runs as, from its known folders.
Result<UserInfo> self();
// The note text for a signed-in account that couldn't be looked up.
std::string lookupNote(std::string_view account, const Error& err);
}  // namespace detail

}  // namespace veq::people
