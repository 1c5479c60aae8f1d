// Moving and deleting files that a running program may hold: MoveFileEx, including the moves and
// deletes that Windows keeps in PendingFileRenameOperations and carries out at its next start.
//   if (!RemoveFile(old)) (void)MoveFileEx(old, std::nullopt, kMoveFileDelayUntilReboot);
//
// Linux stand-in: the pending list is the same registry value of the machine model, written the
// way Windows writes it ("\??\" paths in pairs, an empty second for a delete); RestartForTests
// carries it out as a start of Windows would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

inline constexpr std::uint32_t kMoveFileReplaceExisting = 0x1;
inline constexpr std::uint32_t kMoveFileDelayUntilReboot = 0x4;

// Moves `from` to `to` now, or with kMoveFileDelayUntilReboot at the next start (no `to`: deletes
// it then; only with that flag). The delayed form writes the machine's registry: administrators
// only (kAccessDenied).
Status MoveFileEx(std::string_view from, std::optional<std::string_view> to, std::uint32_t flags);

// Takes out of the pending list the deletes of files in `folder` (at any depth) that are gone
// already: a folder its owner removed leaves no entry behind. Moves, and deletes of files that
// are still there, stay. Administrators only, as the delayed MoveFileEx.
Status ForgetDoneDeletes(std::string_view folder);

// ---- machine image support (tests and demos) ----

// The moves waiting for the next start, in order: (from, to), to empty for a delete.
struct PendingMove {
  std::string from;
  std::string to;
  friend bool operator==(const PendingMove&, const PendingMove&) = default;
};
std::vector<PendingMove> PendingMoves();
// What a start of Windows does with the pending moves: each is tried once, in order (failures
// are dropped, as at boot), and the list is cleared.
Status RestartForTests();

}  // namespace veq::platform
