// The autopsy of a caught program: what it left on the way out. The address scanner finds where
// it was sending in its memory and program file, the staged-file search finds what it gathered
// (archives listed, copies of real data known by checksum), and the evidence folder keeps a copy
// of the program, of the files it collected and of its memory.
//
//   autopsy::Scanner mem;
//   mem.Feed(chunk);                       // continuous bytes; Break() between unrelated pieces
//   auto list = autopsy::Addresses(mem.Found(), file.Found());
//
// Everything here works on input an attacker made, under fixed limits; nothing takes a lock but
// the evidence folder's own named mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "alerts/caught.h"
#include "base/error.h"
#include "base/timex.h"
#include "baits/stores.h"
#include "config/config.h"
#include "config/state.h"
#include "netrec/netrec.h"
#include "procinfo/procinfo.h"
#include "recorder/recorder.h"

namespace veq::autopsy {

// One folder to search for staged files: Depth levels below Path are searched too.
struct Dir {
  std::string Path;
  int Depth = 0;
  friend bool operator==(const Dir&, const Dir&) = default;
};

// The input of one autopsy: who was caught (what the engine knows) and what the person has.
struct Case : alerts::Caught {
  config::UserInfo User;
  std::map<std::string, std::string> BaitFiles;  // path → bait name
  std::vector<baits::Store> Stores;
  bool NoBaitReads = false;  // bait contents are not to be read
  std::map<std::uint32_t, std::string> Own;      // pid → store id of the genuine owner app
  std::map<std::uint32_t, std::string> Running;  // pid → store id of a genuine app left running
  std::string Hijacked;  // the store the caught code ran inside, standing as its own store
};

// The process readers, folders and settings of whoever runs an autopsy. An empty function is not
// called.
struct AutopsyTools {
  // The flight recorder and the network record (the service only): the result and, when the
  // recorder could not answer for the whole span, why.
  std::function<std::pair<recorder::Result, std::string>(const recorder::Query&)> RecorderQuery;
  std::function<std::pair<netrec::Result, std::string>(const netrec::Query&)> NetworkQuery;
  std::function<Result<Time>(std::uint32_t pid)> StartedAt;
  std::function<Result<std::vector<std::string>>(std::uint32_t pid)> OpenFiles;
  std::function<Result<std::int64_t>(std::uint32_t pid, std::int64_t limit, const procinfo::MemoryVisit& visit)>
      ReadMemory;
  std::function<std::string(std::uint32_t pid)> WorkingDir;
  std::function<Result<std::vector<std::string>>(std::uint32_t pid)> CodeFiles;
  std::function<std::vector<Dir>(const Case&)> StagingDirs;
  std::function<std::vector<std::string>(const Case&)> StartupDirs;
  std::string EvidenceRoot;  // empty: nothing is saved
  bool TakeMemoryImage = false;
  std::chrono::nanoseconds SettleDelay{0};
  // The caller's stop: it ends the settle wait, and a run stopped there looks at nothing.
  std::stop_token Stop{};
  std::function<void(const std::string& line)> Logf;
};

// ---- the run ----

// The whole investigation of one catch, on the caller's task; every failure becomes a note. With
// an evidence root it keeps the evidence folder and autopsy.json in it.
alerts::Autopsy Run(const Case& c, const AutopsyTools& tools);
// The command's tools: the process readers and the default folders; the caller adds the evidence
// root and the memory-image switch.
AutopsyTools SystemHooks();

// An autopsy started after the fact (the command, the person's preserve answer): the case from
// the alert, the command's tools, the evidence folder. Settings that exist but can't be read keep
// no memory image, and a note says why; missing settings mean the defaults.
Result<alerts::Autopsy> RunLater(const alerts::Alert& a, const Result<config::Config>& settings,
                                 const config::State* state, const std::string& evidenceRoot,
                                 const AutopsyTools& hooks = SystemHooks());

// A later look at a program (the command's --now) over the finding already stored: the stored
// verdict stays when it is better founded (a read seen outranks no sign, which outranks can't
// tell; on a tie, what was sent decides the same way), with a note saying why; the rest of the
// look (open files, staged files, addresses, evidence) is the fresh one's.
alerts::Autopsy Later(const std::optional<alerts::Autopsy>& stored, alerts::Autopsy fresh);

// ---- a case from a stored alert ----

// Whether the process with this pid and creation time still runs.
using AliveFunc = std::function<bool(std::uint32_t pid, std::int64_t createTime)>;
// The case for an autopsy started after the fact, from the alert, the settings and the state
// (either may be null). Bait contents are never read for it.
Result<Case> CaseFrom(const alerts::Alert& a, const config::Config* settings, const config::State* state,
                      const AliveFunc& alive = nullptr);

// ---- address scanner ----

// Finds web addresses, Discord webhooks and Telegram bot tokens in a stream of bytes, as 8-bit
// text and as UTF-16LE, also where a chunk border cuts one in two. Used by one thread at a time.
class Scanner {
 public:
  // Scans the next chunk of a continuous stream.
  void Feed(std::span<const std::uint8_t> chunk);
  void Feed(std::string_view chunk) {
    Feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
  }
  // The next chunk does not continue this one: what ran to its end is recorded as it is.
  void Break();
  // Every value recorded so far with its kind ("url", "discord-webhook", "telegram-bot").
  std::map<std::string, std::string> Found();

  // A match that ran to the end of the buffer: which needle found it and how far before the
  // buffer's end that needle stood.
  struct match {
    std::string kind;
    std::string v;
    std::size_t needle = 0;
    std::size_t back = 0;
    bool reread = false;
  };

 private:
  void add(const std::string& kind, const std::string& value);
  void settle();
  void scan(std::span<const std::uint8_t> buf, std::size_t carried, std::vector<match>& pending);

  std::map<std::string, std::string> found_;
  std::map<std::string, int> count_;
  std::vector<std::uint8_t> tail_;
  std::vector<match> edge_;
  std::vector<std::uint8_t> joined_;  // tail + chunk, kept to save an allocation per chunk
  std::array<std::vector<std::size_t>, 4> hits_;  // where each needle stands in the buffer
};

// The memory and program-file finds as the alert's address list: merged, fragments dropped,
// sorted (webhooks, bot tokens, web addresses; file finds before memory-only ones).
std::vector<alerts::Address> Addresses(const std::map<std::string, std::string>& memory,
                                       const std::map<std::string, std::string>& file);
// Whether an address may go into the record the person shares: a web address seen only in memory
// may be the person's own data, unless its host is an IP address.
bool Shareable(std::string_view kind, std::string_view value, std::string_view where);

// ---- where staged files are looked for ----

// The temporary, public and program-data folders and the person's own folders.
std::vector<Dir> DefaultStagingDirs(const Case& c);
// The folders whose programs start at sign-in: the person's and everyone's.
std::vector<std::string> StartupDirs(const Case& c);

}  // namespace veq::autopsy
