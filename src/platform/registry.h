// The Windows registry, at the level the system uses it. Keys are named by full paths such as
// "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"; hive names may be abbreviated (HKLM, HKU,
// HKCU, HKCR) or written out (HKEY_LOCAL_MACHINE, ...). Names compare without regard to case and keep
// the case they were created with. Subkeys and values enumerate in a stable order (by name,
// ignoring case). The machine has one 64-bit view; the 64-bit view flag of the Windows calls is
// implied.
//
// HKEY_USERS holds each signed-in person's hive "<SID>" and class hive "<SID>_Classes"; the class
// hive is also reached as "<SID>\\Software\\Classes" (and so as HKCU\\Software\\Classes), the same
// keys under two names, as Windows links them.
//
// Every key keeps the time it was last written: set when it is made and whenever one of its
// values is set or deleted or a direct subkey is made or deleted (not when its security changes).
//
// A value set or deleted through these functions on a key whose system access list audits
// setting values (a success entry for Everyone or the caller that allows KEY_SET_VALUE and
// applies to the key itself, its own or inherited) while the Registry audit subcategory has
// success auditing on is recorded in the Security log as event 4657 by the calling process, with
// its pid, image and account. Writes that bypass this layer are not seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
  Qword = 11,
};

struct RegValue {
  std::string name;  // "" is the key's default value
  RegType type = RegType::None;
  std::string str;                 // Sz, ExpandSz
  std::vector<std::string> multi;  // MultiSz
  std::uint64_t num = 0;           // Dword, Qword
  std::string bin;                 // Binary

  static RegValue String(std::string name, std::string v, bool expand = false);
  static RegValue Dword(std::string name, std::uint32_t v);
  static RegValue Qword(std::string name, std::uint64_t v);
  static RegValue Multi(std::string name, std::vector<std::string> v);
  static RegValue Binary(std::string name, std::string v);
};

// Errors: kFileNotFound when the key or value does not exist, kAccessDenied for writes by a
// process that may not write the machine hive.
Result<RegValue> RegGetValue(std::string_view key, std::string_view name);
// Convenience: the text of a Sz/ExpandSz value (not expanded), else an error.
Result<std::string> RegGetString(std::string_view key, std::string_view name);
Result<std::uint64_t> RegGetNumber(std::string_view key, std::string_view name);
Result<std::vector<RegValue>> RegValues(std::string_view key);
Result<std::vector<std::string>> RegSubkeys(std::string_view key);
bool RegKeyExists(std::string_view key);

// RegQueryInfoKey: how many subkeys and values the key has and when it was last written
// (FILETIME ticks; 0 for a key the model made before it kept times).
struct RegKeyInfo {
  std::uint32_t SubKeys = 0;
  std::uint32_t Values = 0;
  std::int64_t LastWriteTime = 0;
};
Result<RegKeyInfo> RegQueryInfoKey(std::string_view key);
// RegEnumKeyEx over every subkey: each name with its last-write time, in enumeration order.
struct RegSubkey {
  std::string Name;
  std::int64_t LastWriteTime = 0;
};
Result<std::vector<RegSubkey>> RegEnumKeys(std::string_view key);

Status RegCreateKey(std::string_view key);  // with missing parents; no error when present
Status RegSetValue(std::string_view key, const RegValue& value);  // creates the key
Status RegDeleteValue(std::string_view key, std::string_view name);
Status RegDeleteTree(std::string_view key);

// The key's security descriptor as SDDL text ("" when none was set).
Result<std::string> RegGetSecurity(std::string_view key);
Status RegSetSecurity(std::string_view key, std::string_view sddl);

}  // namespace veq::platform
