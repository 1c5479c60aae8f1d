// The flight recorder: the service's memory of who opened the person's real credential stores
// (browser profiles, wallets, key files), kept 24 hours and never written anywhere. The service
// points it at the stores, says which are watched and hands it every audited read in a watched
// folder; after a catch the autopsy asks which stores the caught program opened, which opens
// might have been its own, and how well each store was watched meanwhile.
//
//   recorder::Recorder rec;                                   // system clock
//   rec.SetStores(stores, [&](std::string_view p) { return isBait(p); });
//   rec.Watching("chrome", 12, now);
//   rec.Note({.At = t, .Path = path, .PID = pid, .Start = started, .Image = image});
//   auto r = rec.Query({members, from, to});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timex.h"
#include "baits/stores.h"

namespace veq::recorder {

// One observed open, as the service reports it.
struct Open {
  Time At;  // zero: the moment it is noted
  std::string Path;
  std::uint32_t PID = 0;   // 0 when the system did not say
  std::uint32_t PPID = 0;  // 0 when unknown
  Time Start;              // the opener's creation time; zero when unknown
  std::string Image;       // may be empty
};

// A stretch during which opens may have been missed.
struct Lapse {
  Time From, To;
  std::string Why;
};

// ---- the query ----

struct Member {
  std::uint32_t PID = 0;
  Time Start;  // zero when the process was gone before its start could be learned
  std::string Image;
};

struct Query {
  std::vector<Member> Members;
  Time From, To;
};

// An open that belongs to the program.
struct Read {
  std::string Store, StoreName, Kind, Path;
  Time First, Last;
  int Count = 0;
  std::uint32_t PID = 0;
  std::string Image;
  std::string Via;  // "" when a member opened it; "started by pid N" for a program it started
};

// An open that might be the program's but cannot be pinned on it.
struct Doubt {
  std::string Store, StoreName, Path;
  Time At;
  std::uint32_t PID = 0;
  std::string Why;
};

// How one store was watched.
struct Coverage {
  std::string Store, Name, Kind;
  int Files = 0;
  bool Absent = false;
  bool Watched = false;  // over the whole span asked about
  Time Since;            // start of the current watch; zero when not watched now
  std::string Why;
};

struct Result {
  std::vector<Read> Reads;
  std::vector<Doubt> Doubts;
  std::vector<Coverage> Stores;
  std::vector<Lapse> Lapses;
  Time Forgot;
};

struct Status {
  int Stores = 0, Watched = 0, Absent = 0, Entries = 0;
  Time Oldest;  // the earliest start among the current watches
};

class Recorder {
 public:
  using Clock = std::function<Time()>;
  using BaitTest = std::function<bool(std::string_view path)>;
  explicit Recorder(Clock now = [] { return veq::Now(); });
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Points the recorder at the stores; stores left out stop being watched.
  void SetStores(std::vector<baits::Store> stores, BaitTest isBait);
  std::vector<baits::Store> Stores();
  // The first store the path belongs to; none for a bait.
  std::optional<baits::Store> Match(std::string_view path);
  void Watching(std::string_view store, int files, const Time& at);
  void NotWatching(std::string_view store, const Time& at, std::string why);
  void Absent(std::string_view store, const Time& at);
  void Lost(const Time& from, const Time& to, std::string why);
  // Notes the open when its path belongs to a store.
  void Note(Open o);
  void NoteStore(std::string_view store, Open o);
  // Forgets what is older than 24 hours.
  void Prune();

  recorder::Result Query(const recorder::Query& q);
  recorder::Status Status();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace veq::recorder
