// The alert record and its store: one JSON file per alert in the alerts folder, saved, loaded by
// full or short id, listed, counted, changed under the alerts lock, and merged when the service
// saves a copy the person may already have answered.
//
// The store keeps no cache and no index: the folder is the whole store. Every write replaces the
// file by a rename, so readers take no lock and see an old or a new whole file. Only a Tally, the
// counts of one long-lived reader, keeps what it read of each file until the file changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/state.h"
#include "origin/origin.h"
#include "platform/memory.h"
#include "procinfo/procinfo.h"
#include "provenance/provenance.h"

namespace veq::alerts {

// jsonx::kOmitEmpty, without pulling the JSON library into this header.
inline constexpr unsigned kOmit = 1;

// ---- the record ----

// One access to one bait.
struct BaitHit {
  std::string ID{};
  std::string Name{};
  std::string Path{};
  std::string Access{};  // "read", "write", "delete", or the trap's own word
  veq::Time Time{};
};

// One loaded module of the program.
struct Module {
  std::string Path{};
  std::string Skip{};  // why the file was not looked at
  std::string SHA256{};
  provenance::Result Signature{};
};

// What a script host or loader ran, made from a hosted::Target and then checked.
struct Hosted {
  std::string Kind{};  // "dll", "url", "com", "cpl", "code", "file", "script"
  std::string Path{};
  std::string Entry{};
  std::string Via{};
  std::string Code{};
  std::string CLSID{};
  bool Remote = false;
  bool Missing = false;
  std::string Bait{};  // the bait's id when the target is one of the system's baits
  std::string Skip{};
  std::string LinkedBefore{};
  bool Unchecked = false;
  std::string SHA256{};
  std::optional<provenance::Result> Signature{};
  std::optional<origin::Origin> Origin{};
  std::string Cwd{};      // kept in memory only
  std::string UserSID{};  // kept in memory only

  // A local file that could be looked at.
  bool File() const;
  // The words of the alert texts (what it ran, why it was not looked at).
  std::string Label() const;
  std::string Noun() const;
  std::string Note() const;
  // One line; filter (Visible when none) is applied to the path, entry and code.
  std::string Line(const std::function<std::string(std::string_view)>& filter = nullptr) const;
  std::string Short() const;
  // The sentence on a link that was not followed; "" without one.
  std::string aside() const;
};

// The program behind an alert.
struct Process {
  std::uint32_t PID = 0;
  std::string Image{};
  std::string CommandLine{};
  std::string Dir{};
  std::string User{};
  std::string SHA256{};
  provenance::Result Signature{};
  bool TooBig = false;
  std::vector<procinfo::Parent> Parents{};  // direct parent first
  std::vector<procinfo::Conn> Connections{};
  std::vector<std::uint32_t> TreePIDs{};
  bool Exited = false;
  std::optional<origin::Origin> Origin{};
  std::optional<alerts::Hosted> Hosted{};
  std::vector<Module> Modules{};
  int ModulesMore = 0;
  bool ModulesIncomplete = false;
};

// One response taken.
struct ActionResult {
  config::Action Action{};
  bool OK = false;
  std::string Detail{};
  veq::Time Time{};
};

// A miner's details.
struct Mine {
  std::string Pool{};
  std::string Wallet{};
  std::string Agent{};  // the miner's self-reported name

  // "Wallet it mines for: " and "Miner: " lines, each when set.
  std::vector<std::string> Lines() const;
};

// One report against a channel the thief's program uses.
struct Takedown {
  std::string Kind{};   // "discord-webhook", "telegram-bot"
  std::string Value{};  // the channel reported; the key of the entry within an alert
  std::string State{};  // "deleted", "already-gone", "failed", "rate-limited"
  std::string Words{};
  veq::Time Time{};
  veq::Time RetryAt{};

  bool Done() const { return State == "deleted" || State == "already-gone"; }
};

// ---- the autopsy's records ----

struct NetSend {
  std::uint32_t PID = 0;
  std::string Image{};
  std::string Via{};
  std::string To{};
  std::string Name{};
  bool LAN = false;
  bool UDP = false;
  veq::Time First{};
  veq::Time Last{};
  std::int64_t Bytes = 0;
  int Conns = 0;
  bool After = false;
  std::int64_t BytesAfter = 0;
  veq::Time Since{};
};

struct StoreRead {
  std::string Store{};
  std::string Name{};
  std::string Kind{};
  std::string Path{};
  veq::Time At{};
  int Count = 0;
  std::uint32_t PID = 0;
  std::string Image{};
  std::string How{};
};

struct StoreWatch {
  std::string Store{};
  std::string Name{};
  std::string Kind{};
  bool Watched = false;
  bool Absent = false;
  veq::Time Since{};
  std::string Why{};
};

struct FileSeen {
  std::string Path{};
  std::uint32_t PID = 0;
  std::string What{};
};

struct ArchiveEntry {
  std::string Name{};
  std::int64_t Size = 0;
  std::string What{};
};

struct Staged {
  std::string Path{};
  std::int64_t Size = 0;
  veq::Time Appeared{};
  bool HeldOpen = false;
  std::string What{};
  std::string Archive{};
  std::vector<ArchiveEntry> Entries{};
  int More = 0;
  std::string Saved{};
};

struct Unpacked {
  std::string Dir{};
  int Files = 0;
  std::int64_t Size = 0;
};

struct Address {
  std::string Kind{};
  std::string Value{};
  std::string Where{};
};

struct ClientFix {
  std::string Client{};
  std::string Path{};
  std::string Found{};
  std::string Mod{};
  std::vector<std::string> Loads{};
  std::vector<std::string> Links{};
  veq::Time Changed{};
  bool Restored = false;
  std::string Problem{};
  std::string Evidence{};
  std::string SHA256{};
  veq::Time Time{};
};

// The forensic report added after the catch.
struct Autopsy {
  veq::Time Started{};
  veq::Time Finished{};       // unset while running
  std::string Answer{};  // "read", "no-sign", "cannot-tell"
  std::string Headline{};
  std::vector<std::string> Summary{};
  std::vector<std::string> Steps{};
  std::vector<std::string> Unsure{};
  std::vector<std::string> Leads{};
  std::string Sent{};
  std::vector<std::string> SentWhy{};
  std::vector<NetSend> Sends{};
  veq::Time ProcessStart{};
  veq::Time BaitAt{};
  std::vector<StoreRead> Reads{};
  std::vector<StoreWatch> Watched{};
  std::vector<FileSeen> OpenFiles{};
  std::vector<alerts::Staged> Staged{};
  std::vector<std::string> StagedWhere{};
  std::vector<alerts::Unpacked> Unpacked{};
  std::vector<std::string> Left{};
  std::vector<Address> Addresses{};
  std::int64_t MemoryScanned = 0;
  std::string AttackerWallet{};
  std::string WalletNote{};
  std::string Evidence{};
  bool MemoryImage = false;
  std::vector<std::string> Notes{};
  std::vector<ClientFix> Clients{};
};

// One catch or finding.
struct Alert {
  std::string ID{};
  veq::Time Time{};
  std::string Kind{};  // "read", "write", "delete", "defender", "miner", "clipper", "elevate", "password", ...
  config::Tier Tier{};
  std::string Title{};
  std::string Summary{};
  bool Learning = false;
  bool Test = false;
  std::vector<BaitHit> Baits{};
  std::optional<alerts::Process> Process{};
  classify::Verdict Verdict{};
  std::vector<ActionResult> Actions{};
  std::int64_t LatencyMS = 0;
  std::int64_t DeliveryMS = 0;
  bool Instant = false;
  std::string Status{};  // "open", "noted", "resolved"
  std::string Note{};
  std::optional<alerts::Autopsy> Autopsy{};
  std::optional<alerts::Mine> Mine{};
  veq::Time Undone{};
  std::vector<std::string> Ticks{};
  std::vector<Takedown> Takedowns{};

  // Appends a response taken now; with an error it failed and the error's text joins the detail.
  void AddAction(std::string_view action, const std::optional<Error>& err, std::string_view detail);
  // Some recorded action has exactly that word and succeeded.
  bool Did(std::string_view action) const;
  bool Ticked(std::string_view key) const;
  // Removes every copy of the key, then appends it when on (re-ticking moves it to the end).
  void SetTick(std::string_view key, bool on);
  // The first takedown with exactly that value, or null.
  const Takedown* TakedownOf(std::string_view value) const;
  // Replaces the first takedown with the same value, or appends it.
  void SetTakedown(const Takedown& t);
  // The program's short name for texts.
  std::string ExeName() const;
};

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kNoted = "noted";
inline constexpr std::string_view kResolved = "resolved";

// The key of a to-do step: SHA-256 of the trimmed text, first 6 bytes as 12 hex digits.
std::string StepKey(std::string_view step);
// A browser's display name ("Chrome", ...), else the file name as given.
std::string BrowserName(std::string_view pathOrName);

// ---- ids and files ----

// "20060102-150405-" + four random lower-case hex digits, the time written in its own zone.
std::string NewID(const veq::Time& t);
// Whether the text has the shape of an alert id: digits, lower-case hex letters and "-", not
// empty, not too long; only such a text may name a file.
bool IDShape(std::string_view id);
// The text after the last "-" (the whole id when there is none, or only a leading one).
std::string ShortID(std::string_view id);

// ---- the store ----

// Writes the alert to its file (a fresh temporary file in the folder, flushed, renamed over it).
// Takes no lock.
Status Save(const Alert& a);
// By full id, or by a text that begins or ends exactly one stored id. "no alert %q";
// "%q matches %d alerts; be more specific".
Result<Alert> Load(std::string_view id);
// Stored alerts newest first, up to n that load (n <= 0: all); damaged files are skipped.
Result<std::vector<Alert>> List(int n);
// The locked read-modify-write of the command line and the respond operations: edit changes the
// loaded alert in place, which is then saved. The edit sees the alert also when the save fails.
Result<Alert> Update(std::string_view id, const std::function<void(Alert&)>& edit);
// The service's save: merged with the copy on disk so the person's answers are kept.
Status SaveFromService(const Alert& a);
// The service's copy merged over the copy on disk (none: the service's copy).
Alert Merge(const Alert* disk, const Alert& service);

// ---- counts and answers ----

struct Counts {
  int Open = 0;
  int Waiting = 0;  // open, with answers left
  int CutOff = 0;   // open, program blocked from the network
};

struct SummaryCounts {
  int Total = 0;
  int Open = 0;
  int Waiting = 0;
  int CutOff = 0;
  std::optional<Alert> Latest{};
};

// The counts of the status screens over the newest 500 alerts that load; the total over all ids.
SummaryCounts Summary(const config::State* st);

// Summary for a reader that counts again after every change (the service): what it read of each of
// the newest 500 alerts is kept, and a file is read again only once its size or write time is no
// longer what the last count saw (every save replaces the file whole). What older alerts it read
// goes at the next count. What it keeps stays for hours while catches come and go, so it is kept
// small and in a heap of its own, out of the way of the catches' short-lived blocks.
class Tally {
 public:
  SummaryCounts Count(const config::State* st);
  // How many alerts' reads are kept.
  std::size_t Kept() const;

  // Where the kept reads live.
  struct KeptReads {
    static platform::RecordHeap& Heap();
  };

 private:
  template <class T>
  using kept = platform::RecordAlloc<T, KeptReads>;
  using text = std::basic_string<char, std::char_traits<char>, kept<char>>;
  struct byText {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  // The fields the counts read of one alert.
  struct Read {
    std::uint64_t size = 0;
    veq::Time written;
    veq::Time time;
    text kind, status, image;
    bool test = false, process = false, keepRunning = false, host = false;
  };
  using Reads = std::map<text, Read, byText, kept<std::pair<const text, Read>>>;
  static Read readOf(const Alert& a, std::uint64_t size, const veq::Time& written);
  static Alert alertOf(std::string_view id, const Read& r);
  mutable std::mutex mu_;
  Reads kept_;  // by id
};
Counts CountsOf(const std::vector<Alert>& list, const config::State* st);
// The first alert that is not "noted" (list newest first).
const Alert* Latest(const std::vector<Alert>& list);
bool CutOff(const Alert& a, const config::State* st);
// The answers an alert still offers, in the order "kill", "resume", "trust", "release".
std::vector<std::string> Answers(const Alert& a, const config::State* st);

// ---- JSON fields ----

template <class V>
void VisitFields(V& v, BaitHit& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("path", r.Path);
  v("access", r.Access);
  v("time", r.Time);
}

template <class V>
void VisitFields(V& v, Module& r) {
  v("path", r.Path);
  v("skip", r.Skip, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("signature", r.Signature);
}

template <class V>
void VisitFields(V& v, Hosted& r) {
  v("kind", r.Kind);
  v("path", r.Path, kOmit);
  v("entry", r.Entry, kOmit);
  v("via", r.Via, kOmit);
  v("code", r.Code, kOmit);
  v("clsid", r.CLSID, kOmit);
  v("remote", r.Remote, kOmit);
  v("missing", r.Missing, kOmit);
  v("bait", r.Bait, kOmit);
  v("skip", r.Skip, kOmit);
  v("linkedBefore", r.LinkedBefore, kOmit);
  v("unchecked", r.Unchecked, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("signature", r.Signature, kOmit);
  v("origin", r.Origin, kOmit);
}

template <class V>
void VisitFields(V& v, Process& r) {
  v("pid", r.PID);
  v("image", r.Image);
  v("commandLine", r.CommandLine, kOmit);
  v("dir", r.Dir, kOmit);
  v("user", r.User, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("signature", r.Signature);
  v("tooBig", r.TooBig, kOmit);
  v("parents", r.Parents, kOmit);
  v("connections", r.Connections, kOmit);
  v("treePids", r.TreePIDs, kOmit);
  v("exited", r.Exited, kOmit);
  v("origin", r.Origin, kOmit);
  v("hosted", r.Hosted, kOmit);
  v("modules", r.Modules, kOmit);
  v("modulesMore", r.ModulesMore, kOmit);
  v("modulesIncomplete", r.ModulesIncomplete, kOmit);
}

template <class V>
void VisitFields(V& v, ActionResult& r) {
  v("action", r.Action);
  v("ok", r.OK);
  v("detail", r.Detail, kOmit);
  v("time", r.Time);
}

template <class V>
void VisitFields(V& v, Mine& r) {
  v("pool", r.Pool, kOmit);
  v("wallet", r.Wallet, kOmit);
  v("agent", r.Agent, kOmit);
}

template <class V>
void VisitFields(V& v, Takedown& r) {
  v("kind", r.Kind);
  v("value", r.Value);
  v("state", r.State);
  v("words", r.Words);
  v("time", r.Time);
  v("retryAt", r.RetryAt, kOmit);
}

template <class V>
void VisitFields(V& v, NetSend& r) {
  v("pid", r.PID);
  v("image", r.Image, kOmit);
  v("via", r.Via, kOmit);
  v("to", r.To);
  v("name", r.Name, kOmit);
  v("lan", r.LAN, kOmit);
  v("udp", r.UDP, kOmit);
  v("first", r.First);
  v("last", r.Last);
  v("bytes", r.Bytes);
  v("conns", r.Conns, kOmit);
  v("after", r.After);
  v("bytesAfter", r.BytesAfter, kOmit);
  v("since", r.Since);
}

template <class V>
void VisitFields(V& v, StoreRead& r) {
  v("store", r.Store);
  v("name", r.Name);
  v("kind", r.Kind);
  v("path", r.Path);
  v("at", r.At);
  v("count", r.Count, kOmit);
  v("pid", r.PID, kOmit);
  v("image", r.Image, kOmit);
  v("how", r.How);
}

template <class V>
void VisitFields(V& v, StoreWatch& r) {
  v("store", r.Store);
  v("name", r.Name);
  v("kind", r.Kind, kOmit);
  v("watched", r.Watched);
  v("absent", r.Absent, kOmit);
  v("since", r.Since);
  v("why", r.Why, kOmit);
}

template <class V>
void VisitFields(V& v, FileSeen& r) {
  v("path", r.Path);
  v("pid", r.PID);
  v("what", r.What, kOmit);
}

template <class V>
void VisitFields(V& v, ArchiveEntry& r) {
  v("name", r.Name);
  v("size", r.Size);
  v("what", r.What, kOmit);
}

template <class V>
void VisitFields(V& v, Staged& r) {
  v("path", r.Path);
  v("size", r.Size);
  v("appeared", r.Appeared);
  v("heldOpen", r.HeldOpen, kOmit);
  v("what", r.What, kOmit);
  v("archive", r.Archive, kOmit);
  v("entries", r.Entries, kOmit);
  v("more", r.More, kOmit);
  v("saved", r.Saved, kOmit);
}

template <class V>
void VisitFields(V& v, Unpacked& r) {
  v("dir", r.Dir);
  v("files", r.Files);
  v("size", r.Size);
}

template <class V>
void VisitFields(V& v, Address& r) {
  v("kind", r.Kind);
  v("value", r.Value);
  v("where", r.Where);
}

template <class V>
void VisitFields(V& v, ClientFix& r) {
  v("client", r.Client);
  v("path", r.Path);
  v("found", r.Found);
  v("mod", r.Mod, kOmit);
  v("loads", r.Loads, kOmit);
  v("links", r.Links, kOmit);
  v("changed", r.Changed, kOmit);
  v("restored", r.Restored);
  v("problem", r.Problem, kOmit);
  v("evidence", r.Evidence, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("time", r.Time);
}

template <class V>
void VisitFields(V& v, Autopsy& r) {
  v("started", r.Started);
  v("finished", r.Finished);
  v("answer", r.Answer);
  v("headline", r.Headline);
  v("summary", r.Summary, kOmit);
  v("steps", r.Steps, kOmit);
  v("unsure", r.Unsure, kOmit);
  v("leads", r.Leads, kOmit);
  v("sent", r.Sent, kOmit);
  v("sentWhy", r.SentWhy, kOmit);
  v("sends", r.Sends, kOmit);
  v("processStart", r.ProcessStart);
  v("baitAt", r.BaitAt);
  v("reads", r.Reads, kOmit);
  v("watched", r.Watched, kOmit);
  v("openFiles", r.OpenFiles, kOmit);
  v("staged", r.Staged, kOmit);
  v("stagedWhere", r.StagedWhere, kOmit);
  v("unpacked", r.Unpacked, kOmit);
  v("left", r.Left, kOmit);
  v("addresses", r.Addresses, kOmit);
  v("memoryScanned", r.MemoryScanned, kOmit);
  v("attackerWallet", r.AttackerWallet, kOmit);
  v("walletNote", r.WalletNote, kOmit);
  v("evidence", r.Evidence, kOmit);
  v("memoryImage", r.MemoryImage, kOmit);
  v("notes", r.Notes, kOmit);
  v("clients", r.Clients, kOmit);
}

template <class V>
void VisitFields(V& v, Alert& r) {
  v("id", r.ID);
  v("time", r.Time);
  v("kind", r.Kind);
  v("tier", r.Tier);
  v("title", r.Title);
  v("summary", r.Summary, kOmit);
  v("learning", r.Learning, kOmit);
  v("test", r.Test, kOmit);
  v("baits", r.Baits, kOmit);
  v("process", r.Process, kOmit);
  v("verdict", r.Verdict);
  v("actions", r.Actions, kOmit);
  v("latencyMs", r.LatencyMS, kOmit);
  v("deliveryMs", r.DeliveryMS, kOmit);
  v("instant", r.Instant, kOmit);
  v("status", r.Status);
  v("note", r.Note, kOmit);
  v("autopsy", r.Autopsy, kOmit);
  v("mine", r.Mine, kOmit);
  v("undone", r.Undone, kOmit);
  v("ticks", r.Ticks, kOmit);
  v("takedowns", r.Takedowns, kOmit);
}

// The alert as stored: two-space indented JSON.
std::string Encode(const Alert& a);
// A stored alert; an error for text that is not an alert.
Result<Alert> Decode(std::string_view text);

}  // namespace veq::alerts
