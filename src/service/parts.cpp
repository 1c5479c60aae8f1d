/*
 * Gives the service a set of neighbours that do almost nothing, so that its start, reload, main
 * loop and stop can still run through their steps. Apart from EnablePrivilege, the methods go
 * through say(), which builds the text, logs it the first time a capability is named and hands it
 * back. Methods with an error to return wrap that text; the others drop it. The set of
 * capabilities already told is shared under one mutex. EnablePrivilege does real work on the token
 * and logs nothing.
 */
#include <mutex>
#include <set>
#include <fmt/format.h>

#include "platform/privilege.h"
#include "service/parts.h"

namespace veq::service {
namespace {

// Each capability says once that it is not built yet; steps that can fail fail with that.
class NotBuilt : public Parts {
 public:
  explicit NotBuilt(std::function<void(const std::string&)> log) : log(std::move(log)) {}

  // Privileges come from the platform already; nothing of it waits for a neighbour.
  Status EnablePrivilege(const std::string& name) override {
    auto luid = platform::LookupPrivilegeValue(name);
    if (!luid) return Fail(luid.error());
    auto held = platform::AdjustTokenPrivilege(*luid);
    if (!held) return Fail(held.error());
    // The call can succeed and still yield false: the token does not hold the privilege. That has
    // to reach the caller as an error too, with a code of its own.
    if (!*held) return Fail("not all privileges or groups referenced are assigned to the caller", codes::kNotAllAssigned);
    return {};
  }
  Result<bool> Harden() override { return Fail(say("service registration")); }
  void startActivity() override { (void)say("activity log"); }
  Status PrepareSelf(const std::string&) override { return Fail(say("network containment")); }
  // The loops return at once without looking at the stop token, so a task that runs one simply
  // ends.
  void subscribeLoop(std::stop_token) override { (void)say("Security-log subscription"); }
  void startDefenderWatch(std::stop_token) override { (void)say("Defender watch"); }
  void elevationLoop(std::stop_token) override { (void)say("admin-prompt trap"); }
  void trayLoop(std::stop_token) override { (void)say("companion app"); }
  void updateLoop(std::stop_token) override { (void)say("updates"); }
  void undoLoop(std::stop_token) override { (void)say("ransomware undo"); }
  Result<bool> EnsureWatchdog() override { return Fail(say("watchdog task")); }
  void refreshDial(std::stop_token) override { (void)say("phone alerts"); }
  void guard(const std::vector<instant::GuardedFile>&) override { (void)say("instant freeze"); }
  void clipboardBait(bool) override { (void)say("clipboard bait"); }
  void minerTrap(bool) override { (void)say("miner trap"); }
  void razAriraz(const config::Config*) override { (void)say("DNS filter"); }
  void baitsChanged(const config::State&) override { (void)say("bait file-ID index"); }
  void syncRecorder(const config::State&) override { (void)say("flight recorder"); }
  void undoNoticeOff(const config::Config&) override { (void)say("ransomware undo"); }
  void kickUndo() override { (void)say("ransomware undo"); }
  void saveProgress() override { (void)say("Security-log subscription"); }
  void saveActivity() override { (void)say("activity log"); }
  void learningCheck() override { (void)say("learning mode"); }
  void appNewsCheck() override { (void)say("companion app"); }
  void weeklyCheck() override { (void)say("weekly summary"); }
  void clipboardBaitNow() override { (void)say("clipboard bait"); }
  void saveShieldStats() override { (void)say("DNS filter"); }
  void stopWatching() override { (void)say("instant freeze"); }
  void minerTrapStop() override { (void)say("miner trap"); }
  void razArirazStop() override { (void)say("DNS filter"); }
  void dnsListen(bool) override { (void)say("DNS listener"); }
  void netOff(const std::string&) override { (void)say("network record"); }
  std::optional<alerts::Autopsy> Autopsy(const engine::Case&) override {
    (void)say("forensics");
    return std::nullopt;
  }
  std::vector<engine::Ancestor> Lineage(std::uint32_t, std::int64_t) override {
    (void)say("forensics");
    return {};
  }
  Status BlockProgram(const std::string&) override { return Fail(say("network containment")); }
  engine::AdapterResult DisableAdapters() override { return {{}, Error(say("network containment"))}; }
  // Err carries the failure; OwnErr stays empty, as no exception for the service was tried.
  Isolation Isolate(const std::string&) override { return {Error(say("network containment")), std::nullopt}; }
  void undoOnAlert(const alerts::Alert&) override { (void)say("ransomware undo"); }
  void freeClipboard(const std::vector<std::uint32_t>&) override { (void)say("clipboard bait"); }

 private:
  // Tells capabilities apart by `what` alone, so methods that name the same one share a log line:
  // PrepareSelf, BlockProgram, DisableAdapters and Isolate all say "network containment", logged
  // at the first call, while each still returns the text.
  std::string say(std::string_view what, std::string_view detail = "") {
    std::string text = fmt::format("{} is not built yet", what);
    std::lock_guard lock(mu);
    // The insert comes first, so a capability counts as told even with an empty log. The callback
    // runs with mu held and must not call a method that uses say(): std::mutex is not recursive.
    if (told.insert(std::string(what)).second && log) log(text);
    return detail.empty() ? text : fmt::format("{}: {}", detail, text);
  }
  std::function<void(const std::string&)> log;
  std::mutex mu;
  std::set<std::string> told;
};

}  // namespace

std::unique_ptr<Parts> NotBuiltParts(std::function<void(const std::string&)> log) {
  return std::make_unique<NotBuilt>(std::move(log));
}

}  // namespace veq::service
