// Inside the admin-prompt trap: helpers its files share and tests reach.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/sid.h"

namespace veq::elevtrap::detail {

// A local or domain account (S-1-5-21-) or a cloud-directory one (S-1-12-1-).
bool realUser(std::string_view sid);
// Paths compared with "/" as "\", a "\\?\" prefix dropped, doubled backslashes as one, any case.
bool samePath(std::string_view a, std::string_view b);
// Without double quotes, white space runs as one blank, trimmed.
std::string squash(std::string_view text);

// The keys the trap audits in one hive (below HKEY_USERS), each with whether the entry applies
// to subkeys, in the order they are armed.
std::vector<std::pair<std::string, bool>> watchKeys(std::string_view hive);

// The errors of work done item by item: each "<item>: <error>", one per line, keeping the first
// error's code.
class Failures {
 public:
  void Add(std::string_view item, const Error& err);
  void Add(const Error& err);
  bool Any() const { return first_.has_value(); }
  std::optional<Error> Joined() const;
  Status AsStatus() const;

 private:
  std::vector<std::string> lines_;
  std::optional<Error> first_;
};

// The look-alike folder's descriptor; the one it is made with is the same from "D:" on.
inline constexpr std::string_view kMockSddl =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1300a9;;;BA)(A;OICI;0x1200a9;;;AU)S:PAI(AU;OICISAFA;0xd0116;;;WD)";
// The owners the trap accepts on its own folder: the system account or Administrators.
bool mockOwner(const platform::Sid& owner);

}  // namespace veq::elevtrap::detail
