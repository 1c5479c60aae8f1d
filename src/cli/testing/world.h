// A made-up world for the command tests: alerts, settings and the service kept in memory.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/internal.h"
#include "cli/testing/captured.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veq::cli::testing {

using detail::AnswerOps;

// alertOf puts this ID on each alert it builds. Stored under it, an alert is found by load through
// the whole ID, a start such as "20250304" or an end such as "ab12".
inline const std::string kID = "20250304-120000-ab12";

// The lambdas from ops() and options() point back at this object, so it must stay in place and
// outlive them.
struct World {
  std::map<std::string, alerts::Alert> alerts;
  config::Config cfg;
  bool failSave = false, failReload = false;
  int reloads = 0;
  std::vector<std::string> calls;  // the answers asked for, with their ids
  respond::Answer answer{.Report = {.Lines = {"unfrozen reader.exe"}}};
  Time clock = Time::FromUnix(1741100000);
  int loads = 0;
  // The digest the service stores after this many reloads (0: never), and the one hashed here.
  int storedAfter = 0;
  std::string digest;
  // The program the stored alert names from the second load on (empty: the one it named).
  std::string storedImage;
  // The browser: what opening an address does; and how long a page waits for it.
  std::function<Status(std::string_view url)> browser = [](std::string_view) -> Status { return {}; };
  std::chrono::nanoseconds pageWait = std::chrono::seconds(60);

  AnswerOps ops() {
    AnswerOps o;
    // The outer lambda fixes the name and the inner one logs it: releasing id x adds "release x"
    // to calls. All three actions return the same answer field.
    auto answer = [this](std::string name) {
      return [this, name](std::string_view id) {
        calls.push_back(name + " " + std::string(id));
        return this->answer;
      };
    };
    o.kill = answer("kill");
    o.resume = answer("resume");
    o.release = answer("release");
    o.load = [this](std::string_view id) -> Result<alerts::Alert> {
      std::vector<std::string> hits;
      for (const auto& [full, a] : alerts)
        if (full == id) hits = {full};
      // Partial matches are tried only when no key is equal to the id, so a full ID is never
      // ambiguous even if another key contains it.
      if (hits.empty())
        for (const auto& [full, a] : alerts)
          if (full.starts_with(id) || full.ends_with(id)) hits.push_back(full);
      if (hits.empty()) return Fail(fmt::format("no alert \"{}\"", id));
      if (hits.size() > 1) return Fail(fmt::format("\"{}\" matches {} alerts; be more specific", id, hits.size()));
      auto& a = alerts.at(hits[0]);
      // loads counts successful lookups only, as failed ones have returned by now. With
      // storedAfter at 2, the first two loads leave the digest alone and the third sets it. The
      // change is made to the alert in the map, so it lasts.
      if (++loads > 1 && storedAfter && loads > storedAfter && a.Process) a.Process->SHA256 = std::string(64, 'c');
      if (loads > 1 && !storedImage.empty() && a.Process) a.Process->Image = storedImage;
      return a;
    };
    o.update = [this](std::string_view id, const std::function<void(alerts::Alert&)>& edit) -> Result<alerts::Alert> {
      // Takes the full key only; at() throws on a short or unknown id.
      auto& a = alerts.at(std::string(id));
      edit(a);
      return a;
    };
    o.list = [this](int n) -> Result<std::vector<alerts::Alert>> {
      std::vector<alerts::Alert> out;
      // The map is sorted by key and the keys start with a date, so walking it backwards gives the
      // newest first. An n of 0 or less lists them all.
      for (auto it = alerts.rbegin(); it != alerts.rend() && (n <= 0 || std::ssize(out) < n); ++it)
        out.push_back(it->second);
      return out;
    };
    o.loadConfig = [this]() -> Result<config::Config> { return cfg; };
    o.saveConfig = [this](const config::Config& c) -> Status {
      if (failSave) return Fail("disk full");
      cfg = c;
      return {};
    };
    o.baitNames = [] { return std::map<std::string, std::string>{{"b1", "Chrome passwords"}, {"b2", "Wallet"}}; };
    o.fingerprint = [this](std::string_view) { return digest; };
    o.now = [this] { return clock; };
    // Waiting only moves the clock forward, so a timeout passes without real delay.
    o.sleep = [this](std::chrono::nanoseconds d) { clock = clock.Add(d); };
    o.env = {.WinDir = R"(C:\Windows)", .ProgramFiles = R"(C:\Program Files)"};
    o.pager.Render = [](const alerts::Alert& a) -> Result<std::vector<report::Section>> {
      if (!a.Autopsy) return std::vector<report::Section>{};
      return std::vector<report::Section>{{"answer", "Answer", {a.Autopsy->Headline}}};
    };
    o.pager.Where = "Start menu > VEQ reports";
    o.open = [this](std::string_view url, bool) { return browser(url); };
    // Copied here, unlike the fields read through this, so set pageWait before calling ops().
    o.pageWait = pageWait;
    return o;
  }

  Options options(const AnswerOps& o) {
    Options opts;
    opts.Elevated = [] { return true; };
    opts.Terminal = [] { return false; };
    opts.ReloadService = [this]() -> Status {
      ++reloads;
      if (failReload) return Fail("the service didn't answer");
      return {};
    };
    // Only the address is kept: the AnswerOps must live as long as the options, which is why run()
    // holds it in a local variable.
    opts.Answers = &o;
    return opts;
  }

  Ran run(std::vector<std::string> args) {
    auto o = ops();
    args.insert(args.begin(), "veq");
    return runCaptured(args, options(o));
  }
};

inline alerts::Alert alertOf(std::string image, std::vector<std::string> baits = {"b1"}) {
  alerts::Alert a;
  a.ID = kID;
  a.Kind = "read";
  a.Tier = "warn";
  a.Status = "open";
  for (auto& b : baits) a.Baits.push_back({.ID = std::move(b)});
  a.Process = alerts::Process{.PID = 9, .Image = std::move(image)};
  return a;
}

inline alerts::Alert signedApp(std::vector<std::string> baits = {"b1"}) {
  // The path lies under the ProgramFiles folder that ops() puts in env.
  auto a = alertOf(R"(C:\Program Files\App\2.0\app.exe)", std::move(baits));
  a.Process->Signature = {.Signed = true, .Valid = true, .Signer = "App Ltd"};
  return a;
}

}  // namespace veq::cli::testing
