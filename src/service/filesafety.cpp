/*
 * Answers timed questions about files and judges the DLLs a program loaded from its own folder. A
 * question usually starts with a stat, whose stamp finds a cache entry; on a miss the look goes
 * through the single-flight table, and the answer is cached only if the look saw the same stamp.
 * Signature and hash answers share one entry per stamp, both guarded by cacheMu_. The DLL judge
 * does no file access of its own: it gets its PE and signature checks as callbacks, runs the PE
 * check over the folder first, then spends the remaining time on full verification.
 */
#include "service/filesafety.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"

namespace veq::service {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

// The limit itself still passes: a file of exactly 536870912 bytes is verified, one byte more gets
// TooBig().
constexpr std::int64_t kMaxCheck = 512ll * 1024 * 1024;
constexpr std::size_t kMaxCache = 4096;

Clock orSteady(Clock c) {
  if (c) return c;
  return [] { return steady_clock::now(); };
}

std::string lower(std::string_view s) { return str::ToLower(s); }

}  // namespace

// ---- single flight ----

Flights::Answer<std::any> Flights::onceAny(const std::string& key, nanoseconds limit, std::function<std::any()> look,
                                           std::stop_token stop) {
  std::shared_ptr<Flight> f;
  {
    std::unique_lock lock(table_->mu);
    auto it = table_->flights.find(key);
    if (it != table_->flights.end()) {
      f = it->second;
      // The table lock can go before started is read, because started is set before the flight
      // enters the table and doesn't change afterwards. By the rule below, a caller with a 2 s
      // limit doesn't wait on a look begun 3 s ago, while one with 5 s does and may wait its full
      // 5 s.
      lock.unlock();
      // A caller never waits on a look older than its own patience.
      if (now_() - f->started > limit) limit = 0ns;
    } else {
      f = std::make_shared<Flight>();
      f->started = now_();
      table_->flights[key] = f;
      lock.unlock();
      // Captures the table by shared_ptr rather than through this, so a look can finish after the
      // Flights object is gone. The flight leaves the table before it is marked done: callers who
      // already hold it get its answer, and later ones start a new look.
      auto finish = [table = table_, key, f] {
        {
          std::lock_guard l(table->mu);
          auto at = table->flights.find(key);
          // Compares the flight as well as the key, so that a different flight stored under the
          // same key stays in place.
          if (at != table->flights.end() && at->second == f) table->flights.erase(at);
        }
        std::lock_guard l(f->mu);
        f->done = true;
        f->cv.notify_all();
      };
      // The value is stored under f->mu in the try block's scope, so the lock is released before
      // finish() takes the same non-recursive mutex.
      bool started = go_([f, look = std::move(look), finish] {
        try {
          std::any v = look();
          std::lock_guard l(f->mu);
          f->v = std::move(v);
        } catch (...) {
          // No value: every waiting caller hears that the look failed.
        }
        finish();
      });
      if (!started) {
        {
          std::lock_guard l(f->mu);
          // Set before finish() wakes anyone, so callers who joined in the meantime read the busy
          // text rather than the text for a failed look.
          f->busy = true;
        }
        finish();
      }
    }
  }
  std::unique_lock l(f->mu);
  // A finished look is answered even when the limit is zero or negative; the limit matters only
  // while the look is still running.
  if (!f->done) {
    if (limit <= 0ns) return {{}, std::string(safefile::kTooSlowText)};
    ++f->waiting;
    // Returns the predicate's value, so a stop or a timeout gives false unless the look finished
    // just then. The look itself carries on for other callers.
    bool done = f->cv.wait_for(l, stop, limit, [&] { return f->done; });
    --f->waiting;
    if (!done) return {{}, std::string(safefile::kTooSlowText)};
  }
  if (f->busy) return {{}, std::string(safefile::kBusyText)};
  // Copied, not moved, since other callers may still read the same flight.
  if (f->v) return {*f->v, ""};
  return {{}, std::string(safefile::kOwnFailedText)};
}

int Flights::waitingOn(const std::string& key) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lock(table_->mu);
    auto it = table_->flights.find(key);
    if (it == table_->flights.end()) return 0;
    f = it->second;
  }
  std::lock_guard l(f->mu);
  return f->waiting;
}

// ---- answers ----

provenance::Result NotChecked(std::string_view reason) {
  auto [code, text] = safefile::Unchecked(reason.empty() ? safefile::kCantOpenText : reason);
  provenance::Result r;
  r.Unknown = !code.empty();
  r.Unchecked = code;
  r.Error = std::string(safefile::kNotCheckedPrefix) + text;
  return r;
}

provenance::Result TooBig() {
  provenance::Result r;
  r.Unknown = true;
  r.Unchecked = "big";
  r.Error = std::string(safefile::kNotCheckedPrefix) + "too big to check before the alert";
  return r;
}

// The clock is defaulted twice because flights_ is built before the constructor body runs; looks_
// must stay declared ahead of flights_, which reads from it.
FileChecks::FileChecks(FileLooks looks) : looks_(std::move(looks)), flights_(looks_.Go, orSteady(looks_.Now)) {
  looks_.Now = orSteady(looks_.Now);
  if (!looks_.EmbeddedSignature) {
    looks_.EmbeddedSignature = [](std::string_view p) {
      auto [isSigned, size, why] = safefile::EmbeddedSignature(p);
      return PEFacts{isSigned, size, why};
    };
  }
}

// Age counts from the entry's creation, not its last use, and old entries are dropped on the way
// in. When the map is full the caller still gets a usable entry, but it isn't stored, so its
// answers are forgotten. Callers must take cacheMu_ again to read or write sig and hash.
std::shared_ptr<FileChecks::Facts> FileChecks::cached(const safefile::Stamp& st) {
  std::string key = st.Key();
  if (key.empty()) return nullptr;
  auto now = looks_.Now();
  std::lock_guard lock(cacheMu_);
  std::erase_if(cache_, [&](const auto& e) { return now - e.second->at > 24h; });
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto f = std::make_shared<Facts>();
  f->at = now;
  if (cache_.size() < kMaxCache) cache_[key] = f;
  return f;
}

// Lowercasing the key lets spellings such as C:\A.dll and c:\a.dll share one look. Why is filled
// either by a wait that failed or by the stat's own reason.
StatAnswer FileChecks::statWithin(const std::string& path, nanoseconds limit, std::stop_token stop) {
  struct Res {
    safefile::Stamp st;
    std::string skip;
  };
  auto a = flights_.once<Res>(
      "stat|" + lower(path), limit,
      [this, path] {
        auto [st, why] = looks_.Stat(path);
        return Res{st, why};
      },
      std::move(stop));
  if (!a.why.empty()) return {{}, a.why};
  return {a.value.st, a.value.skip};
}

// The stat has its own 2 s on top of limit, so a call with 5 s can take about 7 s. A cached
// signature is returned before limit is used, even when it is zero.
VerifyAnswer FileChecks::verifyWithin(const std::string& path, nanoseconds limit, std::stop_token stop) {
  auto st = statWithin(path, 2s, stop);
  if (!st.Why.empty()) return {{}, NotChecked(st.Why)};
  if (st.Stamp.Size > kMaxCheck) return {st.Stamp, TooBig()};
  auto entry = cached(st.Stamp);
  if (entry) {
    std::lock_guard lock(cacheMu_);
    if (entry->sig) return {st.Stamp, *entry->sig};
  }
  auto a = flights_.once<safefile::Facts>(
      "sig|" + st.Stamp.Ident() + "|" + lower(path), limit,
      [this, path] {
        safefile::Options o;
        o.NoHash = true;
        return looks_.Look(path, o);
      },
      std::move(stop));
  if (!a.why.empty()) return {st.Stamp, NotChecked(a.why)};
  const auto& f = a.value;
  if (f.Missing) {
    provenance::Result r;
    r.Error = std::string(safefile::kNotCheckedPrefix) + std::string(safefile::kMissingText);
    return {st.Stamp, r};
  }
  if (!f.Signature) return {st.Stamp, NotChecked(f.Skip)};
  // A file changed between the stat and the look is never cached under the old stamp.
  if (entry && f.Stamp() == st.Stamp) {
    std::lock_guard lock(cacheMu_);
    entry->sig = *f.Signature;
  }
  return {st.Stamp, *f.Signature};
}

// Retries only a "busy" answer. With a 1 s limit and instant busy answers it tries at about 0,
// 200, 400, 600 and 800 ms, and returns the last since under 250 ms remain.
provenance::Result FileChecks::verifyLong(const std::string& path, nanoseconds limit, std::stop_token stop) {
  auto deadline = steady_clock::now() + limit;
  std::mutex mu;
  std::condition_variable_any pause;
  for (;;) {
    auto left = std::chrono::duration_cast<nanoseconds>(deadline - steady_clock::now());
    auto r = verifyWithin(path, left, stop);
    if (r.Result.Unchecked != "busy" || deadline - steady_clock::now() < 250ms) return r.Result;
    std::unique_lock lock(mu);
    // Nothing notifies this condition and its predicate is always false, so only the 200 ms or a
    // stop ends the pause; stop_requested() tells the two apart.
    if (pause.wait_for(lock, stop, 200ms, [] { return false; }) || stop.stop_requested()) return r.Result;
  }
}

// A look that failed or ran out of time comes back as default Facts with the reason dropped, so
// callers must test SHA256 and the stamp or ID before relying on it.
safefile::Facts FileChecks::lookHash(const std::string& path, const safefile::Stamp& st) {
  auto a = flights_.once<safefile::Facts>("hash|" + st.Ident() + "|" + lower(path), 4s, [this, path] {
    safefile::Options o;
    o.MaxHash = kMaxCheck;
    o.Deadline = Now().Add(4s);
    o.NoSignature = true;
    return looks_.Look(path, o);
  });
  return a.value;
}

// Returns an empty string for any failure. The hash is also refused if the file's stamp changed
// between the stat and the look, and a stamp without a key still gets its hash, just not
// remembered.
std::string FileChecks::hashFile(const std::string& path) {
  if (path.empty()) return {};
  auto st = statWithin(path, 2s);
  if (!st.Why.empty()) return {};
  auto entry = cached(st.Stamp);
  if (entry) {
    std::lock_guard lock(cacheMu_);
    if (!entry->hash.empty()) return entry->hash;
  }
  auto f = lookHash(path, st.Stamp);
  if (f.Stamp() != st.Stamp) return {};
  if (entry && !f.SHA256.empty()) {
    std::lock_guard lock(cacheMu_);
    entry->hash = f.SHA256;
  }
  return f.SHA256;
}

void FileChecks::rememberHash(const safefile::Facts& f) {
  // Without this, facts from a look that didn't hash would wipe a hash already remembered.
  if (f.SHA256.empty()) return;
  auto entry = cached(f.Stamp());
  if (!entry) return;
  std::lock_guard lock(cacheMu_);
  entry->hash = f.SHA256;
}

// Holds ownMu_ through the looks, so concurrent callers wait for the first one, up to about 4 s
// for each of the two programs. Until the answer is complete, each call looks again; a change of
// either path also starts over.
OwnPrograms FileChecks::ownFiles() {
  std::lock_guard lock(ownMu_);
  std::string key = looks_.ServicePath + "|" + looks_.CommandPath;
  if (key != ownKey_) {
    ownKey_ = key;
    ownComplete_ = false;
  }
  if (!ownComplete_) {
    auto look = [&](const std::string& p) {
      if (p.empty()) return OwnProgram{};
      auto a = flights_.once<safefile::Facts>("own|" + lower(p), 4s, [this, p] { return looks_.Own(p); });
      return OwnProgram{a.value.ID, a.value.Size, a.value.SHA256};
    };
    own_.Service = look(looks_.ServicePath);
    own_.Command = look(looks_.CommandPath);
    auto whole = [](const OwnProgram& o) { return !o.ID.empty() && !o.SHA256.empty(); };
    ownComplete_ = whole(own_.Service) && (looks_.CommandPath.empty() || whole(own_.Command));
  }
  return own_;
}

// Goes from cheap to costly: file ID, then size, then hash. The hash step recognises a copy of one
// of the programs, which has another ID but the same size and contents.
bool FileChecks::isSelf(const std::string& path) {
  if (path.empty()) return false;
  auto own = ownFiles();
  auto st = statWithin(path, 2s);
  if (!st.Why.empty()) return false;
  // Without the empty test, a file with no ID would match a program whose ID couldn't be read
  // either.
  if (!st.Stamp.ID.empty() && (st.Stamp.ID == own.Service.ID || st.Stamp.ID == own.Command.ID)) return true;
  if (st.Stamp.Size != own.Service.Size && st.Stamp.Size != own.Command.Size) return false;
  auto f = lookHash(path, st.Stamp);
  // A different ID means the path now leads to another file than the one the stat saw.
  if (f.SHA256.empty() || f.ID != st.Stamp.ID) return false;
  return (!own.Service.SHA256.empty() && f.SHA256 == own.Service.SHA256) ||
         (!own.Command.SHA256.empty() && f.SHA256 == own.Command.SHA256);
}

PEFacts FileChecks::peWithin(const std::string& path, nanoseconds limit, std::stop_token stop) {
  auto a = flights_.once<PEFacts>(
      "pe|" + lower(path), limit, [this, path] { return looks_.EmbeddedSignature(path); }, std::move(stop));
  if (!a.why.empty()) return {false, 0, a.why};
  return a.value;
}

SideLoad FileChecks::sideLoaded(std::uint32_t pid, const std::string& image, nanoseconds budget, std::stop_token stop) {
  auto cut = image.find_last_of('\\');
  std::string prefix = cut == std::string::npos ? std::string() : lower(image.substr(0, cut)) + "\\";
  // Skips programs run from a drive root, where the folder would cover the whole drive: C:\app.exe
  // gives "c:\", 3 characters, while C:\a\app.exe gives "c:\a\", 5.
  if (prefix.size() < 4) return {};
  auto mods = looks_.Modules(pid, 2s);
  // Taken after the module listing, so the listing's 2 s don't come out of the budget.
  auto deadline = looks_.Now() + budget;
  return judgeDLLs(
      mods.Paths, mods.Complete, image, deadline,
      [this, stop](const std::string& p, nanoseconds l) { return peWithin(p, l, stop); },
      [this, stop](const std::string& p, nanoseconds l) { return verifyWithin(p, l, stop); }, looks_.Now);
}

// ---- judging the DLLs of a program's own folder ----

namespace {

// A Result's Error without its "not checked: " prefix.
std::string reasonOf(const provenance::Result& r) {
  std::string_view e = r.Error;
  if (e.starts_with(safefile::kNotCheckedPrefix)) e.remove_prefix(safefile::kNotCheckedPrefix.size());
  return std::string(e);
}

std::string fileName(const std::string& p) {
  auto cut = p.find_last_of('\\');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

constexpr std::string_view kCloudWhy = "its contents aren't on this PC, which a DLL that's loaded can't really be";

}  // namespace

SideLoad judgeDLLs(const std::vector<std::string>& modules, bool complete, const std::string& image,
                   steady_clock::time_point deadline,
                   const std::function<PEFacts(const std::string&, nanoseconds)>& pe,
                   const std::function<VerifyAnswer(const std::string&, nanoseconds)>& verify, const Clock& clock) {
  Clock now = orSteady(clock);
  auto cut = image.find_last_of('\\');
  // The closing backslash keeps neighbours out: "c:\app\" doesn't match c:\app2\x.dll.
  std::string prefix = cut == std::string::npos ? std::string() : lower(image.substr(0, cut)) + "\\";
  struct Candidate {
    std::string path;
    std::size_t order = 0;
    std::int64_t size = 0;
    // True only once a PE look has finished and found no signature; false also covers files that
    // weren't looked at.
    bool unsignedPE = false;
    bool verified = false;
  };
  std::vector<Candidate> toVerify, signedList;
  bool ranOut = false;
  std::size_t order = 0;
  for (const auto& m : modules) {
    if (!lower(m).starts_with(prefix) || paths::Same(m, image)) continue;
    Candidate c{m, order++};
    auto left = std::chrono::duration_cast<nanoseconds>(deadline - now());
    if (left <= 0ns) {
      toVerify.push_back(c);
      ranOut = true;
      continue;
    }
    auto f = pe(m, std::min<nanoseconds>(left, 1s));
    c.size = f.size;
    if (f.skip.empty()) {
      c.unsignedPE = !f.signed_;
      (f.signed_ ? signedList : toVerify).push_back(c);
      continue;
    }
    auto code = NotChecked(f.skip).Unchecked;
    // These reasons say nothing against the DLL, so full verification gets a try; other reasons
    // end the judging here.
    if (code == "slow" || code == "error" || code == "busy" || code == "unsupported") {
      toVerify.push_back(c);
      continue;
    }
    if (code == "cloud") return {m, std::string(kCloudWhy), ""};
    return {m, "VEQ couldn't check it: " + f.skip, ""};
  }
  // Smallest first, so that more DLLs fit in the remaining time: sizes 90, 10 and 40 are checked
  // as 10, 40, 90.
  std::stable_sort(signedList.begin(), signedList.end(),
                   [](const Candidate& a, const Candidate& b) { return a.size < b.size; });
  // Files without a confirmed embedded signature go first. The pointers lead into both vectors,
  // which must not grow or be reordered from here on.
  std::vector<Candidate*> second;
  for (auto& c : toVerify) second.push_back(&c);
  for (auto& c : signedList) second.push_back(&c);

  std::vector<std::string> couldnt;
  for (auto* c : second) {
    auto left = std::chrono::duration_cast<nanoseconds>(deadline - now());
    if (left <= 0ns) {
      // Out of time, a DLL known to lack its own signature is still reported; ones with no PE
      // answer only lead to a note.
      for (auto& v : toVerify)
        if (!v.verified && v.unsignedPE)
          return {v.path,
                  "it carries no signature of its own, and VEQ ran out of time before it could check it any further",
                  ""};
      ranOut = true;
      break;
    }
    auto a = verify(c->path, std::min<nanoseconds>(left, 5s));
    // Set whatever the result, so an unsigned PE that verify found Valid isn't reported when time
    // runs out later.
    c->verified = true;
    const auto& r = a.Result;
    if (r.Valid) continue;
    if (r.Unknown) {
      // Whole MiB, rounded down: 600000000 bytes is shown as 572 MB.
      if (r.Unchecked == "big")
        return {c->path, fmt::format("it's padded to {} MB, too big to check before the alert", a.Stamp.Size / 1048576),
                ""};
      if (r.Unchecked == "cloud") return {c->path, std::string(kCloudWhy), ""};
      if (c->unsignedPE)
        return {c->path,
                "it carries no signature of its own, and VEQ couldn't check it any further (" + reasonOf(r) + ")", ""};
      // At most three such DLLs are named; further ones are left out of the notes.
      if (couldnt.size() < 3) couldnt.push_back("it couldn't check " + fileName(c->path) + " (" + reasonOf(r) + ")");
      continue;
    }
    if (r.Signed) return {c->path, "its signature doesn't check out", ""};
    if (r.Error.starts_with(safefile::kNotCheckedPrefix)) return {c->path, "VEQ couldn't check it: " + reasonOf(r), ""};
    return {c->path, "it isn't signed", ""};
  }
  // Reached only when no DLL was reported, so DLL stays empty and Incomplete is empty too if
  // nothing was left unchecked.
  std::vector<std::string> notes = couldnt;
  if (ranOut) notes.push_back("it ran out of time checking the DLLs it loaded from its own folder");
  if (!complete) notes.push_back("it couldn't finish listing what it had loaded");
  return {"", "", str::Join(notes, "; ")};
}

}  // namespace veq::service
