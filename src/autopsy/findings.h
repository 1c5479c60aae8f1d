// What an autopsy run found, handed to the verdicts, and the send verdict built from the network
// record. Internal to the package.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "baits/stores.h"
#include "base/timex.h"
#include "netrec/netrec.h"
#include "recorder/recorder.h"

namespace veq::autopsy::detail {

// A staged file that is a byte-for-byte copy of a real data file.
struct stagedFact {
  std::string path;
  std::string store;
  std::string name;
  std::string kind;
  std::string what;
  bool held = false;
  Time at;
};

struct findings {
  bool recorderOK = false;
  std::string recorderWhy;
  recorder::Result recorder;
  Time started;
  std::string startedWhy;
  Time baitAt;
  std::vector<alerts::StoreRead> openReads;
  std::vector<stagedFact> staged;
  std::vector<std::string> leads;
  std::vector<baits::Store> genuineStores;
  std::string hijackedName;
  bool networkOK = false;
  std::string networkWhy;
  netrec::Result network;
  std::set<std::uint32_t> runningPIDs;
  bool frozen = false;
  bool blocked = false;
  std::string alertID;
};

// ---- the read verdict ----

// Fills the autopsy's answer, headline, summary, steps, reasons for doubt, leads and reads from
// the run's findings, asking the send verdict on the way.
void decide(alerts::Autopsy& a, findings f);
// The step for one store: its name and what to do about it.
std::vector<std::string> advice(std::string_view store, std::string_view kind, std::string_view name);
// The earliest start among the watched coverage rows; unset when none.
Time earliestSince(const std::vector<recorder::Coverage>& rows);

// ---- the send verdict ----

struct netVerdict {
  std::string sent;  // "sent", "nothing", "cannot-tell"
  std::vector<std::string> why;
  std::vector<alerts::NetSend> after;
  std::vector<alerts::NetSend> before;
  std::vector<alerts::NetSend> all;
  Time since;
  bool sinceRead = false;
};

// Whether anything left the PC from the moment sending counts against the program: its first
// recorded read when nothing else is in doubt, else its start.
netVerdict netCheck(const std::vector<alerts::StoreRead>& reads, bool clean, const findings& f);
// The verdict into the autopsy, with the sentences of the read verdicts "read" and "cannot-tell".
void netWords(alerts::Autopsy& a, const netVerdict& v, const findings& f);
// The same in a neutral voice, for "no-sign".
void netNeutral(alerts::Autopsy& a, const netVerdict& v);
// One send in a sentence.
std::string sendLine(bool afterForm, const alerts::NetSend& s);
// The destinations of the sends for a headline.
std::string hosts(const std::vector<alerts::NetSend>& sends);

}  // namespace veq::autopsy::detail
