// The network record's tables, shared by the record's questions and its query.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "netrec/netrec.h"

namespace veq::netrec::detail {

struct lookup {
  std::string name;
  Time at;
};

// One remote address and port of one process.
struct dest {
  AddrPort addr;
  bool udp = false;
  Time first, last;
  std::int64_t bytes = 0, sends = 0, conns = 0;
  std::vector<burst> bursts;   // at most 8, by start
  std::optional<burst> older;  // every burst pushed out of the list, merged
};

// One life of one pid.
struct proc {
  std::uint32_t pid = 0, ppid = 0;
  Time start;  // zero: a placeholder made by sends before the start was known
  Time exit;
  std::string image;  // file name
  std::string path;   // full path, "" when only the file name was known
  std::uint64_t seq = 0, parentSeq = 0;
  std::string cmdline;
  Time seen;  // when the record last learned this life's start
  std::unordered_map<std::string, dest> dests;  // by destKey, at most 64
  std::optional<dest> other;                    // sends to the 65th address and later
  std::unordered_map<std::string, std::vector<lookup>> names;  // by addrKey: at most 32, 4 each
  Time first, last;
  std::size_t cost = 0;  // the heap it holds, as estimated by cost()
};

// Estimates of the heap the record's parts hold: the blocks, with the allocator's word of
// bookkeeping each and the hash tables' buckets.
std::size_t cost(const proc& p);
std::size_t cost(const dest& d, bool inMap);
std::size_t nameCost(const std::string& key, const std::string& name);

// How a life joined a query's tree: "" for a member, else by whom it was started; and since when
// it counts.
struct joined {
  std::string via;
  Time since;
};

// Map keys: the unmapped address's bytes and zone, and with the port.
std::string addrKey(const IpAddr& a);
std::string destKey(const AddrPort& ap);

}  // namespace veq::netrec::detail

namespace veq::netrec {

struct Record::Impl {
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::vector<std::unique_ptr<detail::proc>>> procs;  // oldest first
  std::size_t nprocs = 0;
  std::size_t trimAt = 20'000;  // the count past which the next add trims
  Time began;
  std::string why;
  std::deque<Lapse> lapses;
  Time forgot;
  std::unordered_map<std::string, std::string> names, old;  // address → name, two generations
  std::size_t namesCost = 0, oldCost = 0;
  std::size_t bytes = 0;             // the estimated heap of lives and names
  std::size_t cap = 32 << 20;        // past this the oldest goes
  std::size_t stuck = 0;             // what the last fit left above its goal, plus an eighth
  CatchUp catchUp;
  Clock now;

  detail::proc* find(std::uint32_t pid, const Time& t, const Time& start);
  detail::proc* add(std::unique_ptr<detail::proc> p);
  void trim(std::size_t keep);
  void forget(detail::proc* p);
  // A life's cost changed (after a change to it).
  void recost(detail::proc& p);
  void grew(detail::proc& p, std::size_t before, std::size_t after);
  // Over the cap: forgets ended lives, oldest first, then the oldest destinations of the running
  // ones, until the record holds 7/8 of its cap.
  void fit();
  void shrink(std::size_t goal);
  bool heardThrough(const detail::proc& p, const Time& t) const;
  detail::proc* parentOf(const detail::proc& p);
  struct LineageResult {
    std::vector<Forebear> list;
    bool complete = false;
  };
  LineageResult lineage(std::uint32_t pid, const Time& start, int depth);
  std::optional<Record::Start> startOf(std::uint32_t pid, const Time& t);
  std::string globalName(const IpAddr& a) const;
  // A query's tree: the members, then whatever a member (or a life already in) started, until a
  // pass adds nothing. `assumed` holds the stand-ins made for members whose start it never heard.
  std::map<const detail::proc*, detail::joined> tree(const netrec::Query& q,
                                                     std::vector<std::unique_ptr<detail::proc>>& assumed);
};

}  // namespace veq::netrec
