// Defender's preferences through WMI: the static methods of the preference class.
#include <array>
#include <future>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/runner.h"
#include "base/strings.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"
#include "platform/wmi.h"

namespace veq::defblind {
namespace detail {

Status hr(std::string_view what, std::uint32_t code) {
  // The sign decides: 0x80041002 is negative as a signed 32-bit number and fails, while 0 and
  // positive codes such as 0x00000001 count as success.
  if (static_cast<std::int32_t>(code) >= 0) return {};
  return Fail(Error(fmt::format("{}: 0x{:08X}", what, code), HResult{code}));
}

}  // namespace detail

namespace {

constexpr std::string_view kNamespace = "ROOT\\Microsoft\\Windows\\Defender";
constexpr std::string_view kClass = "MSFT_MpPreference";

// An error that carries an HRESULT is cut down to the text of hr(), such as "GetMethod(Nope):
// 0x80041002"; any other keeps its own message, wrapped in what.
Status failed(std::string_view what, const Error& e) {
  if (auto h = e.hresult()) return detail::hr(what, h->value);
  return Fail(e.Wrap(what));
}

Status mpCallOnThread(const std::string& method, const std::map<std::string, mpValue>& params) {
  auto takes = platform::WmiMethodTakesParameters(kNamespace, kClass, method);
  if (!takes) return failed(fmt::format("GetMethod({})", method), takes.error());
  if (!*takes) return Failf("{}.{} takes no parameters", kClass, method);
  std::vector<platform::WmiParam> in;
  for (const auto& [name, v] : params) {
    platform::WmiParam p;
    p.Name = name;
    // The first field that is set picks the WMI type: boolean, then byteVal. With neither set the
    // strings go out as an array, even when there are none.
    if (v.boolean) {
      p.Vt = platform::kVtBool;
      p.Bool = *v.boolean;
    } else if (v.byteVal) {
      p.Vt = platform::kVtUI1;
      p.Byte = *v.byteVal;
    } else {
      p.Vt = platform::kVtBstrArray;
      p.Strings = v.strings;
    }
    in.push_back(std::move(p));
  }
  auto out = platform::WmiExecMethod(kNamespace, kClass, method, in);
  if (!out) return failed(fmt::format("{}.{}", kClass, method), out.error());
  // Only a non-zero 32-bit integer result counts as a refusal; a method that hands back no value,
  // or one of another type, is taken as done.
  if (out->HasOut && (out->Vt == platform::kVtI4 || out->Vt == platform::kVtUI4) && out->Value != 0)
    return Failf("{}.{} returned {}", kClass, method, out->Value);
  return {};
}

// Calls that hang inside WMI stay on this runner's threads; it lives for the process so that a
// stuck call never holds up the program's exit.
GuardedRunner& callRunner() {
  static NoDestructor<GuardedRunner> r(GuardedRunner::Options{.limit = 16});
  return *r;
}

}  // namespace

Status mpCall(std::string_view method, const std::map<std::string, mpValue>& params,
              std::chrono::nanoseconds limit) {
  // The job shares the promise and copies the method name and parameters, because it may still be
  // running after this function has given up waiting and returned.
  auto result = std::make_shared<std::promise<Status>>();
  auto done = result->get_future();
  std::string m(method);
  if (!callRunner().Go("a Defender preference call", [result, m, params](std::stop_token) {
        result->set_value(mpCallOnThread(m, params));
      }))
    return Failf("{}.{}: too many calls to Defender's settings are still waiting", kClass, m);
  // Running out of time doesn't cancel the call: the job ignores its stop token, so the change may
  // still be made after this error is returned.
  if (done.wait_for(limit) != std::future_status::ready) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // 1000 ms reads as "1 s", 1500 ms stays "1500 ms".
    std::string within = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
    return Failf("{}.{}: Defender's settings didn't answer within {}", kClass, m, within);
  }
  return done.get();
}

Status protectionOn(std::string_view setting) {
  std::string s = str::ToLower(setting);
  if (s == "mapsreporting" || s == "spynetreporting") return mpCall("Set", {{"MAPSReporting", mpValue{{}, {}, 2}}});
  constexpr std::array<std::string_view, 4> kSwitches{"DisableIOAVProtection", "DisableScriptScanning",
                                                      "DisableBehaviorMonitoring", "DisableRealtimeMonitoring"};
  // Names match in any case, but the spelling in the list is sent. Each switch disables something,
  // so false turns the protection back on.
  for (auto name : kSwitches)
    if (str::ToLower(name) == s) return mpCall("Set", {{std::string(name), mpValue{{}, false, {}}}});
  return Failf("VEQ can't switch that back on by itself ({})", setting);
}

}  // namespace veq::defblind
