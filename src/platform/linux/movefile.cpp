// MoveFileEx and the pending moves of the next start, kept where Windows keeps them.
#include "platform/movefile.h"

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/registry.h"

namespace veq::platform {
namespace {

// Under this key the pending operations are one flat list of strings, two for each operation: the
// source, then the target.
constexpr std::string_view kSessionManager = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::string_view kPendingValue = "PendingFileRenameOperations";
constexpr std::string_view kNtPrefix = "\\??\\";

std::string ntPath(std::string_view win) { return std::string(kNtPrefix) + std::string(win); }

std::string winPath(std::string_view nt) {
  if (nt.starts_with('!')) nt.remove_prefix(1);  // "replace existing" mark of a move's target
  if (nt.starts_with(kNtPrefix)) nt.remove_prefix(kNtPrefix.size());
  return std::string(nt);
}

// A missing value and one of another type both read as an empty list.
std::vector<std::string> pendingList() {
  auto v = RegGetValue(kSessionManager, kPendingValue);
  if (!v || v->type != RegType::MultiSz) return {};
  return v->multi;
}

}  // namespace

Status MoveFileEx(std::string_view from, std::optional<std::string_view> to, std::uint32_t flags) {
  if (!(flags & kMoveFileDelayUntilReboot)) {
    if (!to) return Fail(Error("the parameter is incorrect", codes::kInvalidParameter));
    if (!(flags & kMoveFileReplaceExisting) && Exists(*to))
      return Fail(Error("cannot create a file when that file already exists", codes::kAlreadyExists));
    return Rename(from, *to);
  }
  std::vector<std::string> list = pendingList();
  list.push_back(ntPath(from));
  if (!to) {
    // The empty second string is what marks a delete. Without it the next operation's source would
    // be read as this one's target.
    list.emplace_back();
  } else {
    std::string target = (flags & kMoveFileReplaceExisting) ? "!" : "";
    target += ntPath(*to);
    list.push_back(std::move(target));
  }
  return RegSetValue(kSessionManager, RegValue::Multi(std::string(kPendingValue), std::move(list)));
}

Status ForgetDoneDeletes(std::string_view folder) {
  std::string inside(folder);
  while (inside.ends_with('\\')) inside.pop_back();
  // Exactly one backslash at the end keeps "C:\Temp" from matching "C:\Temp2\x".
  inside += '\\';
  const auto list = pendingList();
  std::vector<std::string> kept;
  bool forgot = false;
  for (std::size_t i = 0; i < list.size(); i += 2) {
    const bool pair = i + 1 < list.size();
    // Only deletes can be forgotten; a move stays in the list even when its source is gone.
    if (pair && list[i + 1].empty()) {
      const std::string from = winPath(list[i]);
      if (str::HasPrefixFold(from, inside) && !Exists(from)) {
        forgot = true;
        continue;
      }
    }
    kept.push_back(list[i]);  // an odd last name (a damaged list) stays as it was
    if (pair) kept.push_back(list[i + 1]);
  }
  if (!forgot) return {};  // the value stays as it is
  // An empty list is not stored: the value itself goes, and finding it gone already counts as
  // done.
  if (kept.empty()) {
    auto s = RegDeleteValue(kSessionManager, kPendingValue);
    if (!s && !Is(s.error(), codes::kFileNotFound)) return s;
    return {};
  }
  return RegSetValue(kSessionManager, RegValue::Multi(std::string(kPendingValue), std::move(kept)));
}

std::vector<PendingMove> PendingMoves() {
  std::vector<PendingMove> out;
  auto list = pendingList();
  // A last name without a partner is left out, so five strings give two moves.
  for (std::size_t i = 0; i + 1 < list.size(); i += 2)
    out.push_back({winPath(list[i]), list[i + 1].empty() ? "" : winPath(list[i + 1])});
  return out;
}

// Works through the pairs in list order, so a file moved by an earlier pair can be deleted by a
// later one. The value is removed afterwards whatever became of each pair, so no pair is tried
// twice.
Status RestartForTests() {
  for (const auto& m : PendingMoves()) {
    if (m.to.empty())
      (void)RemoveFile(m.from);  // gone already, or still refused: Windows drops it the same way
    else
      (void)Rename(m.from, m.to);
  }
  auto s = RegDeleteValue(kSessionManager, kPendingValue);
  if (!s && !Is(s.error(), codes::kFileNotFound)) return s;
  return {};
}

}  // namespace veq::platform
