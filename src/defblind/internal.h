// The rules' pieces, for the package's own files and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "defblind/defblind.h"

namespace veq::defblind::detail {

struct Setting {
  std::string name;
  std::string value;
};
std::optional<Setting> splitSetting(std::string_view text);
std::optional<Change> settingChange(std::string_view name, std::string_view value, bool blocked, Time at);
std::optional<Change> protectionChange(std::string_view name, std::int64_t value, std::string_view setting,
                                       bool policy, bool blocked, Time at);
std::optional<Change> exclusionChange(std::string_view kind, std::string_view target, std::string_view setting,
                                      bool policy, Time at);
// A registry value's path as its key and value name.
struct ValuePath {
  std::string Key;
  std::string Value;
  bool operator==(const ValuePath&) const = default;
};
ValuePath splitPath(std::string_view path);
std::optional<Change> policyChange(std::string_view path, std::string_view data, Time at);
std::int64_t parseNum(std::string_view text);
std::optional<std::string> mpMethod(std::string_view operation);
// "what: 0x%08X" for a failing (negative) code, none otherwise.
Status hr(std::string_view what, std::uint32_t code);

// The baseline file's content; none when it is not a JSON object of texts.
std::optional<Values> parseBaseline(std::string_view text);
// Deletes a value below HKLM\SOFTWARE\Policies; anything else is refused.
Status deletePolicyValue(const std::string& path);

// The lower-case exclusion kind's preference parameter suffix ("Path", ...); empty when unknown.
std::string exclusionParam(std::string_view kind);

inline constexpr std::string_view kPolicyRoot = "HKLM\\SOFTWARE\\Policies\\";
inline constexpr std::string_view kDefenderPolicies = "SOFTWARE\\Policies\\Microsoft\\Windows Defender";
inline constexpr std::string_view kDefenderChannel = "Microsoft-Windows-Windows Defender/Operational";

}  // namespace veq::defblind::detail
