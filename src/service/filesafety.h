// File questions the engine asks while a suspect waits (signed? SHA-256? one of our own programs?
// a DLL from its own folder that does not check out?), each bounded in time, with one look per
// file and question however many tasks ask (single flight), and answers for an unchanged file
// remembered for 24 hours.
//   service::FileChecks checks({.ServicePath = self});
//   auto [stamp, sig] = checks.verifyWithin(path, 5s);
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "procinfo/procinfo.h"
#include "provenance/provenance.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"

namespace veq::service {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The single-flight table. Keys carry the question ("stat|", "sig|", ...), so one key always
// holds one result type.
class Flights {
 public:
  template <class T>
  struct Answer {
    T value{};
    std::string why;  // "" or why there is no value
  };

  Flights(std::function<bool(std::function<void()>)> go, Clock now)
      : go_(std::move(go)), now_(std::move(now)), table_(std::make_shared<Table>()) {}

  // Joins the look under way for `key`, or starts `look` on the file-look pool, and waits up to
  // `limit` (none at all when the look began longer ago than that); a stop ends the wait as if the
  // limit had passed.
  template <class T>
  Answer<T> once(const std::string& key, std::chrono::nanoseconds limit, std::function<T()> look,
                 std::stop_token stop = {}) {
    auto v = onceAny(key, limit, [look = std::move(look)]() -> std::any { return look(); }, std::move(stop));
    if (!v.why.empty()) return {T{}, v.why};
    if (auto* t = std::any_cast<T>(&v.value)) return {*t, ""};
    return {T{}, std::string(safefile::kOwnFailedText)};
  }

  // Callers waiting on the look under way for `key`.
  int waitingOn(const std::string& key);

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool busy = false;
    int waiting = 0;
    std::chrono::steady_clock::time_point started;
    std::optional<std::any> v;
  };
  Answer<std::any> onceAny(const std::string& key, std::chrono::nanoseconds limit, std::function<std::any()> look,
                           std::stop_token stop);

  // Shared with the look tasks, which may outlive this object.
  struct Table {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Flight>> flights;
  };

  std::function<bool(std::function<void()>)> go_;
  Clock now_;
  std::shared_ptr<Table> table_;
};

// What the PE look tells of a file.
struct PEFacts {
  bool signed_ = false;
  std::int64_t size = 0;
  std::string skip;  // why not, or ""
};

// The looks of the foundation, replaceable in tests.
struct FileLooks {
  std::function<safefile::StatResult(std::string_view)> Stat = safefile::Stat;
  std::function<safefile::Facts(std::string_view, const safefile::Options&)> Look = safefile::Look;
  std::function<safefile::Facts(std::string_view)> Own = safefile::Own;
  std::function<PEFacts(std::string_view)> EmbeddedSignature;  // unset: safefile::EmbeddedSignature
  std::function<bool(std::function<void()>)> Go = safefile::Go;
  std::function<procinfo::ModuleList(std::uint32_t, std::chrono::nanoseconds)> Modules = procinfo::ModulesWithin;
  Clock Now;  // unset: steady
  std::string ServicePath;  // the running program
  std::string CommandPath;  // veq.exe beside it, or the service program
};

struct StatAnswer {
  safefile::Stamp Stamp;
  std::string Why;
};
struct VerifyAnswer {
  safefile::Stamp Stamp;
  provenance::Result Result;
};
struct OwnProgram {
  std::string ID;
  std::int64_t Size = 0;
  std::string SHA256;
};
struct OwnPrograms {
  OwnProgram Service, Command;
};
// A side-loaded DLL: the DLL and why it does not check out, or only notes of what could not be
// checked.
struct SideLoad {
  std::string DLL;
  std::string Why;
  std::string Incomplete;
};

// The "not checked" signature result of a reason text (code "slow", "error", "busy",
// "unsupported", "cloud", or none).
provenance::Result NotChecked(std::string_view reason);
// The result for a file above 512 MiB.
provenance::Result TooBig();

class FileChecks {
 public:
  explicit FileChecks(FileLooks looks = {});

  // The waits below end early on the stop, with the answer of a look that ran out of time.
  StatAnswer statWithin(const std::string& path, std::chrono::nanoseconds limit, std::stop_token stop = {});
  VerifyAnswer verifyWithin(const std::string& path, std::chrono::nanoseconds limit, std::stop_token stop = {});
  provenance::Result verifyLong(const std::string& path, std::chrono::nanoseconds limit, std::stop_token stop = {});
  std::string hashFile(const std::string& path);
  safefile::Facts lookHash(const std::string& path, const safefile::Stamp& st);
  void rememberHash(const safefile::Facts& f);
  OwnPrograms ownFiles();
  bool isSelf(const std::string& path);
  SideLoad sideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds budget,
                      std::stop_token stop = {});
  // The PE check of judgeDLLs as the service makes it.
  PEFacts peWithin(const std::string& path, std::chrono::nanoseconds limit, std::stop_token stop = {});

  Flights& flights() { return flights_; }

 private:
  struct Facts {
    std::optional<provenance::Result> sig;
    std::string hash;
    std::chrono::steady_clock::time_point at;
  };
  // The cache entry of a stamp (nullptr for one without a key); entries live 24 h, at most 4096.
  std::shared_ptr<Facts> cached(const safefile::Stamp& st);

  FileLooks looks_;
  Flights flights_;
  std::mutex cacheMu_;
  std::map<std::string, std::shared_ptr<Facts>> cache_;
  std::mutex ownMu_;
  std::string ownKey_;
  bool ownComplete_ = false;
  OwnPrograms own_;
};

// Judges the DLLs a program loaded from its own folder (and below): the first that does not
// check out, or notes of what could not be checked. `pe` and `verify` take the time they may use.
SideLoad judgeDLLs(const std::vector<std::string>& modules, bool complete, const std::string& image,
                   std::chrono::steady_clock::time_point deadline,
                   const std::function<PEFacts(const std::string&, std::chrono::nanoseconds)>& pe,
                   const std::function<VerifyAnswer(const std::string&, std::chrono::nanoseconds)>& verify,
                   const Clock& now = {});

}  // namespace veq::service
