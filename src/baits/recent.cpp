/*
 * Finds shortcuts in a person's Recent folder that lead to indexed bait files and, on request,
 * deletes them. recentToBaits lists the folder, drops entries by attribute and name, and hands the
 * rest to lnkToBait, which opens, checks, reads and perhaps deletes through handles. Bait paths
 * and shortcut targets both go through paths::Key, so they're compared in one form.
 */
#include "baits/recent.h"

#include <array>
#include <set>

#include "baits/folders.h"
#include "baits/guarded.h"
#include "baits/lnk.h"
#include "base/strings.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/ntfile.h"

namespace veq::baits {

namespace p = veq::platform;

namespace {

constexpr std::size_t kReadStep = 16384;
constexpr std::size_t kMaxShortcut = 262144;

// Only a plain file of one name, small enough for a shortcut, is ever read: a pipe named like a
// shortcut would hold the read up for as long as its writer likes.
bool readable(const p::FileHandle& h) {
  auto a = attrs(h);
  if (!a || (a->FileAttributes & p::kAttrReparsePoint) || !plainFile(h) || !oneName(h)) return false;
  auto info = p::GetFileInformationByHandle(h);
  // The low word holds just 32 bits of the size: a file of 4 GiB plus 10 bytes would show 10
  // there, so the high word must be zero too.
  return info && info->FileSizeHigh == 0 && info->FileSizeLow <= kMaxShortcut;
}

// Reads until a read returns 0 bytes. The limit is applied again here because the file may have
// grown since readable looked at its size.
std::optional<std::string> readHandle(const p::FileHandle& h) {
  std::string out;
  std::array<char, kReadStep> buf;
  for (;;) {
    auto n = p::ReadHandle(h, buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf.data(), *n);
    if (out.size() > kMaxShortcut) return std::nullopt;  // too big for a shortcut
  }
}

// Opens by name for attributes alone, then reopens from that handle with read access, so no data
// access is asked for until the file has passed readable. With remove, true means the delete
// succeeded too.
bool lnkToBait(const p::FileHandle& folder, const std::string& name, const std::set<std::string>& keys, bool remove) {
  auto first = ntOpenShare(folder, name, p::kFileReadAttributes, p::kFileOpen, p::kFileNonDirectoryFile,
                           p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete, false);
  if (!first || !readable(first->Handle)) return false;
  std::uint32_t access = p::kFileReadData | p::kFileReadAttributes | (remove ? p::kDelete : 0);
  auto h = procReOpenFile(first->Handle, access);
  if (!h || !readable(*h)) return false;
  auto bytes = readHandle(*h);
  if (!bytes) return false;
  std::string target = LnkTarget(*bytes);
  if (target.empty() || !keys.contains(paths::Key(target))) return false;
  return !remove || deleteOnHandle(*h).has_value();
}

bool lnkName(std::string_view name) {
  auto dot = name.rfind('.');
  auto sep = name.find_last_of("\\/");
  // A dot before the last separator belongs to a folder name: in "a.lnk\b" the dot is at 1 and the
  // separator at 5, so there's no extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  return str::EqualFold(name.substr(dot), ".lnk");
}

}  // namespace

std::vector<std::string> recentToBaits(const BaitIndex& index, bool remove, const UserInfo& person) {
  std::vector<std::string> out;
  if (person.RoamingAppData.empty() || index.empty()) return out;
  std::set<std::string> keys;
  for (const auto& [key, id] : index) keys.insert(paths::Key(key));
  const std::string recent = person.RoamingAppData + "\\Microsoft\\Windows\\Recent";
  auto dir = newFS(person).open(recent, p::kFileListDirectory, p::kFileOpen, p::kFileDirectoryFile);
  if (!dir) return out;
  auto entries = listDir(dir->Handle);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.attrs & (p::kAttrDirectory | p::kAttrReparsePoint)) continue;
    if (!lnkName(e.name) || !paths::WinName(e.name)) continue;
    if (lnkToBait(dir->Handle, e.name, keys, remove)) out.push_back(recent + "\\" + e.name);
  }
  return out;
}

}  // namespace veq::baits
