// An in-memory person's files for the check's tests: reads, rewrites and failures on demand, and
// a clock that moves only when told.
#pragma once

#include <map>
#include <string>

#include "clientfix/clientfix.h"

namespace veq::clientfix::testing {

struct FakeFiles {
  std::map<std::string, std::string> files;
  std::map<std::string, Error> readErr;  // path -> the error every read gives
  std::optional<Error> rewriteErr;
  std::string afterRewrite;  // when set, what the file holds after any rewrite (something wrote it again)
  bool hashFails = false;
  int rewrites = 0;
  Time clock = Time::FromUnix(1'780'000'000, 0, 3600);
  Time changed = Time::FromUnix(1'779'999'990, 0, 3600);

  IO io(std::string evidence = "") {
    IO o;
    o.GOOS = "windows";
    o.Read = [this](std::string_view p, std::int64_t limit) -> Result<std::string> {
      if (auto e = readErr.find(std::string(p)); e != readErr.end()) return Fail(e->second);
      auto f = files.find(std::string(p));
      if (f == files.end()) return Fail("not found");
      if (static_cast<std::int64_t>(f->second.size()) > limit) return Fail(ErrTooBig().Wrap("read"));
      return f->second;
    };
    o.Rewrite = [this](std::string_view p, std::string_view data) -> Status {
      ++rewrites;
      if (rewriteErr) return Fail(*rewriteErr);
      files[std::string(p)] = afterRewrite.empty() ? std::string(data) : afterRewrite;
      return {};
    };
    o.Changed = [this](std::string_view) { return std::optional<Time>(changed); };
    o.Hash = [this](std::string_view p) -> Result<std::string> {
      if (hashFails) return Fail("hash failed");
      return Sum(files[std::string(p)]);
    };
    o.Blocked = [](const Error& e) { return e.message() == "refused"; };
    o.Why = [](const Error& e) { return "why: " + e.message(); };
    o.Evidence = std::move(evidence);
    o.Now = [this] { return clock; };
    return o;
  }
};

}  // namespace veq::clientfix::testing
