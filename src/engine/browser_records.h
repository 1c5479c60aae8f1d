// Records of reads through a browser: the plan for a browser instance that read a fake profile,
// the processes found reaching into a kept browser, and the file facts of a profile snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "procinfo/procinfo.h"

namespace veq::engine {

// How the program that started a browser instance was judged.
enum starterKind : int {
  starterNone = 0,      // no living starter known
  starterHarmless = 1,  // not held against the browser
  starterWarn = 2,
  starterCritical = 3,
};

// The window check's outcome.
enum windowCheck : int {
  windowUnchecked = 0,   // not asked
  windowUnanswered = 1,  // asked, no answer
  windowShown = 2,       // a visible window on the person's screen
  windowNone = 3,        // no visible window
};

// The engine's conclusion about a browser instance that read a fake profile.
struct instancePlan {
  bool unsupported = false;  // the host cannot describe browser instances here
  bool gone = false;         // the instance can't be looked at
  std::shared_ptr<const procinfo::BrowserInstance> inst;
  starterKind starter = starterNone;
  std::string starterWhy;
  windowCheck visible = windowUnchecked;
  bool stop = false;           // not the browser the person is using: stop all of it
  bool freezeStarter = false;  // freeze what started it too

  // Verdicts replacing the classifier's for a stop plan and a kept browser.
  classify::Verdict stopVerdict(const classify::Verdict& old) const;
  classify::Verdict keepVerdict(const classify::Verdict& old) const;
  // A short phrase naming the instance, for an alert title.
  std::string which() const;
};

// A starter's judgement and its first reason.
struct starterJudgement {
  starterKind kind = starterNone;
  std::string why;
};

// Words for the note on a frozen browser window.
struct starterWording {
  std::string label;
  std::string by;
  std::string where;
};

// The cached instance look of one pid.
struct instanceSeen {
  std::shared_ptr<const procinfo::BrowserInstance> inst;
  std::optional<Error> err;
  std::int64_t ct = 0;
  Time at;
};

// Serialises decisions on one browser instance; lives while n > 0.
struct instanceLock {
  std::mutex m;
  int n = 0;
};

// A process holding a handle able to write into a kept browser and start threads in it.
struct injector {
  std::uint32_t pid = 0;
  std::int64_t ct = 0;
  std::string image;
  std::string why;
  bool stop = false;
  std::shared_ptr<const instancePlan> copy;  // a second copy of the browser: its own plan
};

// Where an injector's freeze starts, with the copy's starter when that is the root.
struct injectorRoot {
  std::uint32_t pid = 0;
  std::int64_t ct = 0;
  std::string starterImage;
  std::uint32_t starterPID = 0;
};

// A look at one file.
struct fileInfo {
  std::int64_t size = 0;
  Time mtime;
  Time born;
  std::string id;
  bool found = false;
};

// A folder's creation time.
struct dirInfo {
  Time born;
  bool found = false;
};

// One pass over a profile's snapshot copies.
struct snapMatch {
  std::string copy;  // the matching copy, or empty
  bool again = false;
};

// Whether a read is the genuine app's own business; home is the entry whose home it is.
struct quietAnswer {
  bool quiet = false;
  std::string home;
};

// The result of folding a read into a browser's open alert.
struct hitAdded {
  std::shared_ptr<alerts::Alert> copy;  // to save; none when the hit was already there
  bool added = false;
};

// A process as it was when found or frozen: stopped, resumed or ended later only while it is
// still that process.
struct liveProc {
  std::uint32_t pid = 0;
  std::int64_t ct = 0;
};

// The processes to suspend for an instant-path reader, each as it was found, and whether they
// were stored for it.
struct rootList {
  std::vector<liveProc> procs;
  bool stored = false;
};

}  // namespace veq::engine
