// The network adapters model (<root>/net/adapters.json) and the powershell.exe runner that
// answers the adapter scripts over it.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/fs.h"
#include "platform/linux/filelock.h"
#include "platform/machine.h"
#include "platform/runhidden.h"

namespace veq::platform {
namespace {

using nlohmann::json;

// powershell() compares the script with this text character by character, so the caller's script
// and this one must change together.
constexpr std::string_view kListScript = "Get-NetAdapter | Where-Object Status -ne 'Disabled' | ForEach-Object { $_.Name }";

// Host paths; the file calls take their Windows form.
std::string netDir() { return MachineRoot() + "/net"; }
std::string adaptersFile() { return netDir() + "/adapters.json"; }

// The model's adapters, changed in place under the lock when `change` says so.
Result<json> withAdapters(const std::function<bool(json& adapters)>& change) {
  // The folder has to exist first, as the lock file is created in it.
  if (auto st = MkdirAll(WinPathOf(netDir())); !st) return Fail(st.error());
  // Readers take the lock too. It sits beside the model because the atomic write puts a new file
  // in the model's place.
  linux_impl::FileLock lock(netDir() + "/.adapters.lock");
  json doc = json::object();
  if (auto text = ReadFile(WinPathOf(adaptersFile()))) {
    // With exceptions turned off, text that does not parse gives a discarded value. That is
    // reported as damage, so a broken model is not overwritten; only a missing file or folder
    // counts as an empty one.
    doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || (doc.contains("adapters") && !doc["adapters"].is_array()))
      return Fail(fmt::format("the adapters model {} is damaged", adaptersFile()), codes::kDamaged);
  } else if (!Is(text.error(), codes::kFileNotFound) && !Is(text.error(), codes::kPathNotFound)) {
    return Fail(text.error());
  }
  // The reference points into doc, creating a null member when there is none. What the callback
  // changes is therefore part of the dump below, and the document's other members are kept.
  json& adapters = doc["adapters"];
  if (adapters.is_null()) adapters = json::array();
  if (change(adapters))
    if (auto st = WriteFileAtomic(WinPathOf(adaptersFile()), doc.dump(2) + "\n"); !st) return Fail(st.error());
  return adapters;
}

// The contains test must come first: on a const object, operator[] may not be used with a key that
// is absent. An entry without a usable name reads as empty.
std::string nameOf(const json& a) { return a.is_object() && a.contains("name") && a["name"].is_string() ? a["name"].get<std::string>() : ""; }
std::string statusOf(const json& a) { return a.is_object() && a.contains("status") && a["status"].is_string() ? a["status"].get<std::string>() : ""; }

// "'a','b''c'" → {a, b'c}; nullopt when it is not such a list.
std::optional<std::vector<std::string>> quotedNames(std::string_view s) {
  // Each turn of the outer loop must start at an opening quote, so empty text and a trailing comma
  // are both refused, while '' is a list of one empty name.
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] != '\'') return std::nullopt;
    std::string name;
    for (++i;; ++i) {
      if (i >= s.size()) return std::nullopt;
      if (s[i] == '\'') {
        // A doubled quote stands for one quote: in 'b''c' the second of the pair is stepped over
        // here and the name goes on with c.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          name += '\'';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      name += s[i];
    }
    out.push_back(std::move(name));
    if (i == s.size()) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// Failures inside the modelled shell are a completed run with exit code 1 and a message, not an
// error of the Result.
HiddenRun fail(std::string text) { return HiddenRun{1, std::move(text) + "\r\n"}; }

// The callback reports no change, so listing leaves the file alone. An adapter without a status is
// listed; one without a name is not.
Result<HiddenRun> listAdapters() {
  auto adapters = withAdapters([](json&) { return false; });
  if (!adapters) return fail(adapters.error().message());
  std::string out;
  for (const auto& a : *adapters)
    if (statusOf(a) != "Disabled" && !nameOf(a).empty()) out += nameOf(a) + "\r\n";
  return HiddenRun{0, out};
}

// Adapters that are found are switched and saved even when other names are missing; the run then
// still ends with 1 and gives one message per missing name.
Result<HiddenRun> switchAdapters(std::string_view verb, const std::vector<std::string>& names) {
  Token t = CurrentToken();
  if (!t.elevated && !t.localSystem) return fail(fmt::format("{}-NetAdapter : Access is denied.", verb));
  bool enable = verb == "Enable";
  std::vector<std::string> missing;
  auto adapters = withAdapters([&](json& list) {
    bool changed = false;
    for (const auto& name : names) {
      auto it = std::find_if(list.begin(), list.end(), [&](const json& a) { return str::EqualFold(nameOf(a), name); });
      if (it == list.end()) {
        missing.push_back(name);
        continue;
      }
      // Enabling only lifts "Disabled" to "Up". An adapter that is "Disconnected" keeps that
      // status, so nothing is written for it.
      std::string want = enable ? (statusOf(*it) == "Disabled" ? "Up" : statusOf(*it)) : "Disabled";
      if (statusOf(*it) != want) {
        (*it)["status"] = want;
        changed = true;
      }
    }
    return changed;
  });
  if (!adapters) return fail(adapters.error().message());
  if (missing.empty()) return HiddenRun{0, ""};
  std::string out;
  for (const auto& m : missing)
    out += fmt::format("{}-NetAdapter : No MSFT_NetAdapter objects found with property 'Name' equal to '{}'.  "
                       "Verify the value of the property and retry.\r\n",
                       verb, m);
  return HiddenRun{1, out};
}

Result<HiddenRun> powershell(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command")
    return fail("the powershell.exe model runs only -NoProfile -NonInteractive -Command <script>");
  std::string_view script = args[3];
  if (script == kListScript) return listAdapters();
  constexpr std::string_view kTail = " -Confirm:$false";
  for (std::string_view verb : {"Disable", "Enable"}) {
    std::string head = fmt::format("{}-NetAdapter -Name ", verb);
    if (!script.starts_with(head) || !script.ends_with(kTail)) continue;
    // What remains between head and tail is the name list: "Disable-NetAdapter -Name 'a','b'
    // -Confirm:$false" leaves 'a','b'. A list that does not parse ends in the unknown-script
    // message.
    auto names = quotedNames(script.substr(head.size(), script.size() - head.size() - kTail.size()));
    if (names) return switchAdapters(verb, *names);
  }
  return fail(fmt::format("the powershell.exe model doesn't know this script: {}", script));
}

}  // namespace

// Only the part after the last slash or backslash counts, so a full path to powershell.exe works
// like the bare name.
Result<HiddenRun> RunHidden(std::string_view program, const std::vector<std::string>& args) {
  std::string_view base = program.substr(program.find_last_of("\\/") == std::string_view::npos
                                             ? 0
                                             : program.find_last_of("\\/") + 1);
  if (str::EqualFold(base, "powershell.exe") || str::EqualFold(base, "powershell")) return powershell(args);
  return Fail(Error("The system cannot find the file specified.", codes::kFileNotFound));
}

}  // namespace veq::platform
