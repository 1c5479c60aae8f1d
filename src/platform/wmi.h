// WMI, at the level the system uses it: the static methods of the Defender preference class
// (namespace "ROOT\Microsoft\Windows\Defender", class "MSFT_MpPreference": Set, Add, Remove) called
// with named parameters, as IWbemServices::ExecMethod does after GetMethod and Put.
//
// Linux stand-in: Defender's preferences are a model in <root>/defender/preferences.json
// (exclusions by type, the protection switches, MAPS reporting, Tamper Protection), changed under a
// lock by whichever process calls. Like Defender, each change appends event 5007 ("Old Value",
// "New Value") to the channel "Microsoft-Windows-Windows Defender/Operational", and event 5013
// ("Value") when Tamper Protection keeps a protection from being switched off; every call is
// traced as WMI-Activity event 11 with the caller's pid in that provider's trace feed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// VARIANT types of the parameters built.
inline constexpr std::uint16_t kVtI4 = 3;
inline constexpr std::uint16_t kVtBool = 11;
inline constexpr std::uint16_t kVtUI1 = 17;
inline constexpr std::uint16_t kVtUI4 = 19;
inline constexpr std::uint16_t kVtBstrArray = 0x2008;

// HRESULTs of WMI.
inline constexpr std::uint32_t kWbemNotFound = 0x80041002;
inline constexpr std::uint32_t kWbemInvalidParameter = 0x80041008;
inline constexpr std::uint32_t kWbemInvalidNamespace = 0x8004100E;

struct WmiParam {
  std::string Name;
  std::uint16_t Vt = 0;
  bool Bool = false;                 // kVtBool
  std::uint8_t Byte = 0;             // kVtUI1
  std::vector<std::string> Strings;  // kVtBstrArray
};

// The out-parameters' "ReturnValue".
struct WmiReturn {
  bool HasOut = false;
  std::uint16_t Vt = 0;
  std::uint32_t Value = 0;
};

// GetMethod: whether the method has an in-parameters signature. Errors carry the HRESULT
// (kWbemInvalidNamespace, kWbemNotFound for a class or method that is not there).
Result<bool> WmiMethodTakesParameters(std::string_view ns, std::string_view className, std::string_view method);
// ExecMethod of a static method. Errors carry the HRESULT (kWbemInvalidParameter for a parameter
// the method doesn't take or of another type).
Result<WmiReturn> WmiExecMethod(std::string_view ns, std::string_view className, std::string_view method,
                                const std::vector<WmiParam>& params);

}  // namespace veq::platform
