// The Defender preference class over a model of Defender's preferences in the machine root.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/eventlog.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/etw.h"
#include "platform/process.h"
#include "base/utf.h"
#include "platform/wmi.h"

namespace veq::platform {
namespace {

using nlohmann::json;

constexpr std::string_view kNamespace = "ROOT\\Microsoft\\Windows\\Defender";
constexpr std::string_view kClass = "MSFT_MpPreference";
constexpr std::string_view kChannel = "Microsoft-Windows-Windows Defender/Operational";
constexpr std::string_view kProvider = "Microsoft-Windows-Windows Defender";
constexpr std::string_view kDefenderKey = "HKLM\\SOFTWARE\\Microsoft\\Windows Defender";

// The switches the model knows and the registry key Defender keeps each under.
struct Switch {
  std::string_view name, key;
};
// WmiExecMethod accepts as a switch just the names in this table, because switchSetting gives an
// empty text for others.
constexpr Switch kSwitches[] = {
    {"DisableRealtimeMonitoring", "Real-Time Protection"}, {"DisableBehaviorMonitoring", "Real-Time Protection"},
    {"DisableIOAVProtection", "Real-Time Protection"},     {"DisableScriptScanning", "Real-Time Protection"},
    {"DisableOnAccessProtection", "Real-Time Protection"}, {"DisableScanOnRealtimeEnable", "Real-Time Protection"},
};
// First what follows "Exclusion" in a parameter's name, then the registry key that the event text
// names. The first column must agree with the names in exclusions().
constexpr std::string_view kExclusionKinds[][2] = {
    {"Path", "Paths"}, {"Process", "Processes"}, {"Extension", "Extensions"}, {"IpAddress", "IpAddresses"}};

std::string dir() { return MachineRoot() + "/defender"; }

Error hresult(std::string msg, std::uint32_t code) { return Error(std::move(msg), HResult{code}); }

// The false makes the parser return a discarded value instead of throwing. A file that is missing,
// broken or not an object thus becomes an empty object, and the callers go on with their defaults.
json load(const std::string& file) {
  auto text = ReadFile(WinPathOf(file));
  if (!text) return json::object();
  auto j = json::parse(*text, nullptr, false);
  return j.is_object() ? j : json::object();
}

// Fields that are absent or of the wrong type keep the default of DefenderPreferences, and list
// items that aren't strings are dropped. The contains tests must come first: indexing a const json
// with a missing key is undefined.
DefenderPreferences fromJson(const json& j) {
  DefenderPreferences p;
  auto list = [&](const char* k, std::vector<std::string>& out) {
    if (j.contains(k) && j[k].is_array())
      for (const auto& v : j[k])
        if (v.is_string()) out.push_back(v.get<std::string>());
  };
  list("ExclusionPath", p.ExclusionPath);
  list("ExclusionProcess", p.ExclusionProcess);
  list("ExclusionExtension", p.ExclusionExtension);
  list("ExclusionIpAddress", p.ExclusionIpAddress);
  list("Disabled", p.Disabled);
  if (j.contains("MAPSReporting") && j["MAPSReporting"].is_number_unsigned())
    p.MAPSReporting = static_cast<std::uint8_t>(j["MAPSReporting"].get<unsigned>());
  if (j.contains("TamperProtection") && j["TamperProtection"].is_boolean())
    p.TamperProtection = j["TamperProtection"].get<bool>();
  return p;
}

// The keys must match those fromJson looks for, or a saved field would come back as its default.
json toJson(const DefenderPreferences& p) {
  return json{{"ExclusionPath", p.ExclusionPath},         {"ExclusionProcess", p.ExclusionProcess},
              {"ExclusionExtension", p.ExclusionExtension}, {"ExclusionIpAddress", p.ExclusionIpAddress},
              {"Disabled", p.Disabled},                   {"MAPSReporting", p.MAPSReporting},
              {"TamperProtection", p.TamperProtection}};
}

// The pointer leads into p, so WmiExecMethod edits its working copy through it. Null means there
// is no such kind of exclusion.
std::vector<std::string>* exclusions(DefenderPreferences& p, std::string_view kind) {
  if (str::EqualFold(kind, "Path")) return &p.ExclusionPath;
  if (str::EqualFold(kind, "Process")) return &p.ExclusionProcess;
  if (str::EqualFold(kind, "Extension")) return &p.ExclusionExtension;
  if (str::EqualFold(kind, "IpAddress")) return &p.ExclusionIpAddress;
  return nullptr;
}

// The file is read anew at each call, which is how a hanging WmiExecMethod notices that the hang
// was taken back.
WmiFaults faults() {
  json j = load(dir() + "/faults.json");
  WmiFaults f;
  if (j.value("noInParameters", false)) f.NoInParameters = true;
  if (j.contains("returnValue") && j["returnValue"].is_number_unsigned()) f.ReturnValue = j["returnValue"];
  if (j.value("hang", false)) f.Hang = true;
  return f;
}

void record(std::uint32_t id, std::vector<EventDataItem> data) {
  EventRecordData r;
  r.Provider = std::string(kProvider);
  r.EventID = id;
  r.Level = 4;
  r.ProcessID = static_cast<std::uint32_t>(::getpid());
  r.Data = std::move(data);
  (void)WriteEventRecord(kChannel, r);  // Defender keeps working when its log can't be written
}

// Kind "path" with target C:\a gives the Defender key followed by \Exclusions\Paths\C:\a = 0x0.
// The key is spelled as in the table, the target as passed.
std::string exclusionSetting(std::string_view kind, std::string_view target) {
  for (const auto& k : kExclusionKinds)
    if (str::EqualFold(kind, k[0])) return fmt::format("{}\\Exclusions\\{}\\{} = 0x0", kDefenderKey, k[1], target);
  return {};
}

// The result ends in "DisableScriptScanning = 0x1" for that switch turned on. An empty result
// means the name is unknown, and WmiExecMethod relies on this to reject a parameter.
std::string switchSetting(std::string_view name, bool on) {
  for (const auto& s : kSwitches)
    if (str::EqualFold(s.name, name)) return fmt::format("{}\\{}\\{} = 0x{}", kDefenderKey, s.key, s.name, on ? 1 : 0);
  return {};
}

// What the WMI-Activity provider traces for a method call (event 11): a correlation id, two
// operation numbers, the operation, the client machine twice, the user, the client's pid and its
// creation time, texts as NUL-ended UTF-16LE and numbers little-endian.
void traceCall(std::string_view method) {
  // The two zero bytes are the UTF-16 terminator, so an empty text still takes up two bytes.
  auto text = [](std::string_view t) { return utf::ToUtf16LE(t) + std::string(2, '\0'); };
  // Writes the low n bytes of v, lowest first: num(0x1234, 4) gives 34 12 00 00.
  auto num = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  std::uint32_t pid = CurrentProcessId();
  // Stays 0 when the process can't be opened or its time can't be read; the event is written all
  // the same.
  std::int64_t created = 0;
  if (auto h = OpenProcess(kProcessQueryLimitedInformation, pid))
    if (auto c = GetProcessCreationTime(*h)) created = *c;
  TraceFeedEvent e;
  e.ID = 11;
  e.Level = 4;
  e.ProcessID = pid;
  // No field carries a length, so a reader finds each one by walking over those before it. Even
  // the empty user must be written, and order and widths must not change.
  e.Data = text("{00000000-0000-0000-0000-000000000000}") + num(0, 4) + num(0, 4) +
           text(fmt::format("Start IWbemServices::ExecMethod - {} : {}::{}", kNamespace, kClass, method)) +
           text("localhost") + text("localhost") + text("") + num(pid, 4) + num(static_cast<std::uint64_t>(created), 8);
  (void)WriteTraceFeedEvent(kWmiActivityProvider, e);  // a trace nobody reads loses nothing
}

// Method names must match in case, unlike the namespace and the class, which are compared without
// regard to it.
bool known(std::string_view method) {
  return method == "Set" || method == "Add" || method == "Remove";
}

}  // namespace

Result<DefenderPreferences> DefenderPreferencesForTests() { return fromJson(load(dir() + "/preferences.json")); }

// Takes no lock itself: WmiExecMethod calls it while holding preferences.lock.
Status SetDefenderPreferencesForTests(const DefenderPreferences& p) {
  return WriteFileAtomic(WinPathOf(dir() + "/preferences.json"), toJson(p).dump());
}

// A hang written here lasts until the file is written again without it.
Status SetWmiFaultsForTests(const WmiFaults& f) {
  json j{{"noInParameters", f.NoInParameters}, {"returnValue", f.ReturnValue}, {"hang", f.Hang}};
  return WriteFileAtomic(WinPathOf(dir() + "/faults.json"), j.dump());
}

// The namespace is judged first, so a wrong one gives its own error whatever the class and method
// are. WmiExecMethod makes its checks through this too.
Result<bool> WmiMethodTakesParameters(std::string_view ns, std::string_view className, std::string_view method) {
  if (!str::EqualFold(ns, kNamespace)) return Fail(hresult("invalid namespace", kWbemInvalidNamespace));
  if (!str::EqualFold(className, kClass) || !known(method)) return Fail(hresult("not found", kWbemNotFound));
  return !faults().NoInParameters;
}

// Changes are made to a copy in memory, saved once after the last parameter, and logged after
// that. A bad parameter returns before the save, so the good ones ahead of it in the same call
// change nothing and leave no event.
Result<WmiReturn> WmiExecMethod(std::string_view ns, std::string_view className, std::string_view method,
                                const std::vector<WmiParam>& params) {
  auto takes = WmiMethodTakesParameters(ns, className, method);
  if (!takes) return Fail(takes.error());
  // Traced ahead of the faults, so a call that hangs or gets an injected return value still shows
  // up in the trace. One with an unknown namespace, class or method has already failed and
  // doesn't.
  traceCall(method);
  while (faults().Hang) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // An injected value counts as a call that ran and reported a code: the Result succeeds, the
  // parameters are not looked at and the preferences stay as they are.
  if (auto rv = faults().ReturnValue; rv != 0) return WmiReturn{true, kVtUI4, rv};

  (void)MkdirAll(WinPathOf(dir()));  // a missing folder fails the lock just below
  // Held until the method returns. The preferences are read only after it is taken, so two calls
  // at once can't overwrite each other's changes.
  linux_impl::FileLock lock(dir() + "/preferences.lock");
  if (!lock.ok()) return Fail(hresult("Defender's preferences are locked", kWbemInvalidParameter));
  auto p = fromJson(load(dir() + "/preferences.json"));
  std::vector<std::vector<EventDataItem>> changes, refused;
  for (const auto& prm : params) {
    if (str::HasPrefixFold(prm.Name, "Exclusion")) {
      // Nine is the length of "Exclusion": "ExclusionPath" leaves "Path". The bare word leaves an
      // empty kind, which exclusions() turns into null.
      std::string kind = prm.Name.substr(9);
      auto* list = exclusions(p, kind);
      // Exclusions are added or removed one by one; Set is refused for them.
      if (!list || prm.Vt != kVtBstrArray || method == "Set")
        return Fail(hresult("invalid parameter " + prm.Name, kWbemInvalidParameter));
      for (const auto& t : prm.Strings) {
        // Compared without regard to case. Adding what is already there or removing what isn't
        // does nothing, logs nothing and is no error.
        auto at = std::find_if(list->begin(), list->end(), [&](const std::string& x) { return str::EqualFold(x, t); });
        if (method == "Add" && at == list->end()) {
          list->push_back(t);
          changes.push_back({{"Old Value", ""}, {"New Value", exclusionSetting(kind, t)}});
        } else if (method == "Remove" && at != list->end()) {
          // The text must be built before the erase, which invalidates at. It shows the stored
          // spelling rather than the caller's.
          changes.push_back({{"Old Value", exclusionSetting(kind, *at)}, {"New Value", ""}});
          list->erase(at);
        }
      }
      continue;
    }
    // What is left are single values, which can be Set but not added or removed.
    if (method != "Set") return Fail(hresult("invalid parameter " + prm.Name, kWbemInvalidParameter));
    if (str::EqualFold(prm.Name, "MAPSReporting")) {
      if (prm.Vt != kVtUI1) return Fail(hresult("invalid parameter " + prm.Name, kWbemInvalidParameter));
      std::string key = std::string(kDefenderKey) + "\\Spynet\\SpynetReporting";
      // Tamper protection refuses just the value 0; going from 2 to 1 passes. This is tested
      // before the comparison with the present value, so asking for 0 is logged as refused even
      // when it is 0 already.
      if (prm.Byte == 0 && p.TamperProtection) {
        refused.push_back({{"Value", key + " = 0x0"}});
      } else if (prm.Byte != p.MAPSReporting) {
        // Built before the assignment below, while p still holds the old value.
        changes.push_back({{"Old Value", fmt::format("{} = 0x{:x}", key, p.MAPSReporting)},
                           {"New Value", fmt::format("{} = 0x{:x}", key, prm.Byte)}});
        p.MAPSReporting = prm.Byte;
      }
      continue;
    }
    // Serves twice: empty, it shows that the name is no known switch; otherwise it is the text of
    // a refusal, which can only concern turning a switch on.
    std::string setting = switchSetting(prm.Name, true);
    if (setting.empty() || prm.Vt != kVtBool)
      return Fail(hresult("invalid parameter " + prm.Name, kWbemInvalidParameter));
    auto at = std::find_if(p.Disabled.begin(), p.Disabled.end(),
                           [&](const std::string& x) { return str::EqualFold(x, prm.Name); });
    bool was = at != p.Disabled.end();
    // Nothing to change, so no event. Past this line a false Bool means that at points to a real
    // entry, which the erase below needs.
    if (prm.Bool == was) continue;
    // Only turning a Disable switch on is refused; taking one back is let through under tamper
    // protection too.
    if (prm.Bool && p.TamperProtection) {
      refused.push_back({{"Value", setting}});
      continue;
    }
    if (prm.Bool) p.Disabled.push_back(prm.Name);
    else p.Disabled.erase(at);
    // Uses was and not at, which the push_back or erase above may have invalidated.
    changes.push_back({{"Old Value", switchSetting(prm.Name, was)}, {"New Value", switchSetting(prm.Name, prm.Bool)}});
  }
  if (!changes.empty()) {
    // A failed save returns before the events, so the log doesn't report a change that never
    // reached the file.
    if (auto st = SetDefenderPreferencesForTests(p); !st) return Fail(hresult(st.error().message(), 0x80004005));
  }
  for (auto& c : changes) record(5007, std::move(c));
  for (auto& r : refused) record(5013, std::move(r));
  // A refused change also ends with 0: the caller learns of it from event 5013 or by reading the
  // preferences again.
  return WmiReturn{true, kVtUI4, 0};
}

}  // namespace veq::platform
