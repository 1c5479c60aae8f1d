// What both decision roads ask of a reader: whether it is this program's own copy, whether a
// delete is the person's own, what an admin-prompt trick started, whether code was put into it;
// and the touch count, once per pid, path and second.
//
//   Readers readers({facts, tree, insight, files}, clock, mu, setup, family, incidents, touched);
//   if (readers.OwnCopyOf(pid, image).plain) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"
#include "detect/detect.h"
#include "engine/clock.h"
#include "engine/family.h"
#include "engine/incidents.h"
#include "engine/lock.h"
#include "engine/ops.h"
#include "engine/setup.h"
#include "provenance/provenance.h"

namespace veq::engine {

// Whether a reader is this system's own program, and with which rights.
struct OwnCopy {
  bool admin = false;
  bool plain = false;
};

// The programs an admin-prompt trick started, oldest first.
struct TrickStarted {
  std::string program;
  std::vector<std::uint32_t> pids;
  std::vector<std::int64_t> created;  // each pid's creation time, as it was found
};

// Told of each bait touch that counts: its time and whether it was quiet.
using TouchHook = std::function<void(const Time& day, bool quiet)>;

class Readers {
 public:
  // The host's roles the readers ask.
  struct Roles {
    ProcessFacts& facts;
    ProcessTree& tree;
    ProcessInsight& insight;
    FileFacts& files;
  };
  // touched is read at each count, so a hook set later is used.
  Readers(Roles host, Clock& clock, OwnedMutex& mu, Setup& setup, Family& family, Incidents& incidents,
          const TouchHook& touched)
      : facts_(host.facts), tree_(host.tree), insight_(host.insight), files_(host.files), clock_(clock), mu_(mu),
        setup_(setup), family_(family), incidents_(incidents), touched_(touched), touchSeen_(kTouchesKept, 0) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // This program's own copy reading, and whether with admin rights.
  OwnCopy OwnCopyOf(std::uint32_t pid, const std::string& image);
  // Counts a touch once per pid, path and second.
  void TouchCount(const detect::Access& a, bool quiet);
  // The person deleting their own bait with a file manager, the only own delete in 10 minutes.
  bool OwnDelete(const config::Config* settings, const classify::Classifier* c, const detect::Access& a,
                 const std::string& baitID, const std::string& image, const provenance::Result& sig,
                 const classify::Verdict& v);
  // What an admin-prompt trick started.
  TrickStarted StartedByTrick(const detect::Access& a);
  // Whether code was put into the process (a system program doing a stealer's work).
  bool InjectedNow(std::uint32_t pid);
  // The program an opener of a bait ran when the instant road looked, for the event log's word
  // on the same pid once the process has ended and can't be asked any more (kept two minutes).
  void NoteOpener(std::uint32_t pid, const std::string& image);
  std::string OpenerImage(std::uint32_t pid);
  // Forgets the openers past their two minutes (the engine's upkeep, once a minute); the openers
  // still kept.
  std::size_t ForgetOldOpeners();

  // The touches told apart at once, the oldest forgotten first.
  static constexpr std::size_t kTouchesKept = 4096;

 private:
  ProcessFacts& facts_;
  ProcessTree& tree_;
  ProcessInsight& insight_;
  FileFacts& files_;
  Clock& clock_;
  OwnedMutex& mu_;
  Setup& setup_;
  Family& family_;
  Incidents& incidents_;
  const TouchHook& touched_;
  // The touches counted lately, each as a hash of its pid, path and second, in one block made
  // with the readers: a table of strings would leave small blocks behind among a catch's freed
  // work, keeping its pages from going back to the system. 0 is an empty slot.
  std::vector<std::uint64_t> touchSeen_;  // guarded by mu_
  std::size_t touchNext_ = 0;             // the slot the next touch takes
  struct seenOpener {
    std::string image;
    Time at;
  };
  std::map<std::uint32_t, seenOpener> openers_;  // guarded by mu_
};

}  // namespace veq::engine
