// The process family questions both decision roads share: whether a process runs for a signed-in
// person, its elevation, its ancestors (the live chain, then the network record's memory),
// relatives that take part in what it does, and freezes on record. Also the account each process
// last read a bait as, kept under the engine's lock.
//
//   Family family({facts, tree, files, storage}, mu, setup, stop);
//   auto chain = family.Ancestors(pid);
//   if (family.PartOfIt(*classifier, parent.PID, parent.Image, facts.OwnerOf(reader))) ...
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "classify/classify.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/setup.h"

namespace veq::engine {

class Family {
 public:
  // The host's roles the family asks.
  struct Roles {
    ProcessFacts& facts;
    ProcessTree& tree;
    FileFacts& files;
    Storage& storage;
  };
  // All must outlive the family; mu is the engine's lock.
  Family(Roles host, OwnedMutex& mu, Setup& setup, std::stop_token stop)
      : facts_(host.facts), tree_(host.tree), files_(host.files), storage_(host.storage), mu_(mu), setup_(setup),
        stop_(std::move(stop)) {}

  // Notes the account a process read a bait as; the memory starts afresh past its size.
  void NoteAccount(std::uint32_t pid, const std::string& sid);
  // Runs for a signed-in person: the live answer, else the account last seen for a gone process.
  bool UserSession(std::uint32_t pid);
  bool ElevatedNow(std::uint32_t pid);
  // Elevated through a trick the classifier knows.
  bool Tricked(std::uint32_t pid);
  // May count for a sweep or a team: no self-test, a person's session, not elevated but by a trick.
  bool Sweepable(std::uint32_t pid);
  // The live chain of parents, cut where a pid now names another process; read from list when
  // given (a freeze's shared process list), else from a list of its own.
  std::vector<Ancestor> LiveAncestors(std::uint32_t pid, const procinfo::Snap* list = nullptr);
  // Up to 8 ancestors: the live chain, then the network record's memory; command lines filled in.
  std::vector<Ancestor> Ancestors(std::uint32_t pid, const procinfo::Snap* list = nullptr);
  // Fills the command lines of surrogate hosts and services still running as they were.
  std::vector<Ancestor>& WithCommandLines(std::vector<Ancestor>& list);
  // A relative the classifier judges critical and that may be frozen with the reader: it runs as
  // the reader's own account in the reader's session (another person's process is never part of
  // it, nor one whose account can't be read).
  bool PartOfIt(const classify::Classifier& c, std::uint32_t pid, const std::string& image, const Owner& reader);
  bool GoneButPartOfIt(const classify::Classifier& c, const std::string& image);
  // The alert that froze the process, on record in the state; "" or false when none.
  std::string FrozenBy(std::uint32_t pid, std::int64_t createTime);
  bool IsFrozen(std::uint32_t pid, std::int64_t createTime);

  // ---- for tests ----
  std::size_t Accounts();
  std::string AccountOf(std::uint32_t pid);
  void ForgetAccountsForTesting();

 private:
  ProcessFacts& facts_;
  ProcessTree& tree_;
  FileFacts& files_;
  Storage& storage_;
  OwnedMutex& mu_;
  Setup& setup_;
  std::stop_token stop_;
  std::map<std::uint32_t, std::string> sids_;
};

}  // namespace veq::engine
