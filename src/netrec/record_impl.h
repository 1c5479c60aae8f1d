// The network record's tables, shared by the record's questions and its query.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "netrec/netrec.h"
#include "platform/memory.h"

namespace veq::netrec::detail {

// The record's lives, their tables and the names it keeps live in a heap of their own: they stay
// for hours among the short-lived blocks of everything else the service does.
struct Kept {
  static platform::RecordHeap& Heap();
};
template <class T>
using kept = platform::RecordAlloc<T, Kept>;
using text = std::basic_string<char, std::char_traits<char>, kept<char>>;
template <class T>
using list = std::vector<T, kept<T>>;
// Looked up by a key of any string type.
struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct textEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using textMap = std::unordered_map<text, V, textHash, textEq, kept<std::pair<const text, V>>>;

struct lookup {
  text name;
  Time at;
};

// One remote address and port of one process.
struct dest {
  AddrPort addr;
  bool udp = false;
  Time first, last;
  std::int64_t bytes = 0, sends = 0, conns = 0;
  list<burst> bursts;          // at most 8, by start
  std::optional<burst> older;  // every burst pushed out of the list, merged
};

// What one life sent and the names it looked up. Most lives send nothing (a build's compilers,
// a shell's commands): they are kept without these tables.
struct traffic {
  static void* operator new(std::size_t n) { return Kept::Heap().Allocate(n, alignof(traffic)); }
  static void operator delete(void* p, std::size_t n) { Kept::Heap().Free(p, n, alignof(traffic)); }

  textMap<dest> dests;        // by destKey, at most 64
  std::optional<dest> other;  // sends to the 65th address and later
  textMap<list<lookup>> names;  // by addrKey: at most 32, 4 each

  bool empty() const { return dests.empty() && !other && names.empty(); }
};

// One life of one pid.
struct proc {
  static void* operator new(std::size_t n) { return Kept::Heap().Allocate(n, alignof(proc)); }
  static void operator delete(void* p, std::size_t n) { Kept::Heap().Free(p, n, alignof(proc)); }

  std::uint32_t pid = 0, ppid = 0;
  Time start;  // zero: a placeholder made by sends before the start was known
  Time exit;
  text image;  // file name
  text path;   // full path, "" when only the file name was known
  std::uint64_t seq = 0, parentSeq = 0;
  text cmdline;
  Time seen;  // when the record last learned this life's start
  std::unique_ptr<traffic> sent;  // none until it sends or looks a name up
  Time first, last;
  std::size_t cost = 0;  // the heap it holds, as estimated by cost()

  // What it sent, made on first use.
  traffic& sending() {
    if (!sent) sent = std::make_unique<traffic>();
    return *sent;
  }
  // What it sent: empty tables when nothing.
  const traffic& sends() const {
    static const traffic none;
    return sent ? *sent : none;
  }
};

// Estimates of the heap the record's parts hold: the blocks, with the allocator's word of
// bookkeeping each and the hash tables' buckets.
std::size_t cost(const proc& p);
std::size_t cost(const dest& d, bool inMap);
std::size_t nameCost(const text& key, const text& name);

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
  // Each pid's lives, oldest first.
  std::unordered_map<std::uint32_t, detail::list<std::unique_ptr<detail::proc>>, std::hash<std::uint32_t>,
                     std::equal_to<>, detail::kept<std::pair<const std::uint32_t, detail::list<std::unique_ptr<detail::proc>>>>>
      procs;
  std::size_t nprocs = 0;
  std::size_t trimAt = 20'000;  // the count past which the next add trims
  Time began;
  std::string why;
  std::deque<Lapse> lapses;
  Time forgot;
  detail::textMap<detail::text> names, old;  // address → name, two generations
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
