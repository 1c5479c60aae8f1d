// Access to a real file of an app the protected person installed (the chat client's start-up
// code): read, rewrite in place, last-write time and SHA-256 through the guarded file layer, which
// here also accepts files owned by the Administrators group or LocalSystem; and words for the
// layer's refusals.
//   auto code = baits::ReadAppFile(path, 1 << 20, cfg.User);
//   if (!code && baits::Blocked(code.error())) why = baits::BlockedWhy(code.error());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "baits/guarded.h"
#include "base/error.h"
#include "base/timex.h"

namespace veq::baits {

inline constexpr ErrorCode kTooBigCode = 0xE0000204;
// "bigger than VEQ reads": a file above ReadAppFile's limit.
Error errTooBig();

// The guarded layer for the person, with Administrators and LocalSystem as owners too.
bfs appFS(const UserInfo& person);
// Clears the file's read-only attribute; true when it was set and is now cleared.
bool notReadOnly(const bfs& fs, std::string_view path);

// The whole file when it is at most limit bytes; errTooBig above that.
Result<std::string> ReadAppFile(std::string_view path, std::int64_t limit, const UserInfo& person);
// Replaces the file's content in place (it keeps its identity and owner); a read-only file is
// made writable once and tried again.
Status RewriteAppFile(std::string_view path, std::string_view content, const UserInfo& person);
// The file's last-write time in local time; nullopt whenever the file can't be looked at.
std::optional<Time> AppFileChanged(std::string_view path, const UserInfo& person);
// SHA-256 of the whole file as 64 lower-case hexadecimal digits; files above 1 GiB are refused.
Result<std::string> HashAppFile(std::string_view path, const UserInfo& person);

// Streams the whole file into a new file of the service's own at `to`; the bytes copied. Pieces of
// zeros are left as holes; files above 1 GiB, or with more than 64 MiB of other pieces, are
// refused. A copy that fails leaves nothing at `to`.
Result<std::int64_t> CopyAppFile(std::string_view path, std::string_view to, const UserInfo& person);

// The error says that the file now has another owner, became a link or got a second name.
bool Blocked(const Error& err);
// Words for such an error; the error's own text otherwise, empty for none.
std::string BlockedWhy(const std::optional<Error>& err);

}  // namespace veq::baits
