#include "minertrap/pools.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::minertrap {
namespace {

std::shared_mutex listMu;
std::vector<std::string>& list() {
  static std::vector<std::string> names;
  return names;
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}


std::string PoolsFile() { return paths::MinerPoolsFile(); }

bool ValidPool(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  auto labels = str::Split(name, ".");
  if (labels.size() < 2) return false;
  for (const auto& l : labels)
    if (!validLabel(l)) return false;
  const auto& last = labels.back();
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::vector<std::string>> ParsePools(std::string_view text) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  std::size_t lineNo = 0;
  for (std::size_t at = 0; at <= text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::string name = str::ToLower(str::TrimSpace(line));
    if (name.empty()) continue;
    if (!ValidPool(name)) return Failf("line {}: {} isn't a mining pool's name", lineNo, Quote(name));
    if (!seen.insert(name).second) return Failf("line {}: {} is listed twice", lineNo, name);
    names.push_back(std::move(name));
  }
  if (names.empty()) return Fail("it lists no pools");
  if (names.size() > kMaxPools) return Failf("it lists {} pools; at most {} make sense", names.size(), kMaxPools);
  return names;
}

Result<std::vector<std::string>> LoadPools() {
  auto path = PoolsFile();
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    const auto& e = bytes.error();
    if (Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound))
      return Fail(e.Wrap(fmt::format("the list of mining pools ({}) is missing", path)));
    return Fail(e.Wrap(fmt::format("the list of mining pools ({}) can't be read", path)));
  }
  auto names = ParsePools(*bytes);
  if (!names) return Fail(names.error().Wrap(fmt::format("the list of mining pools ({}) is damaged", path)));
  SetPools(*names);
  return names;
}

std::vector<std::string> Pools() {
  std::shared_lock lock(listMu);
  return list();
}

void SetPools(std::vector<std::string> names) {
  std::unique_lock lock(listMu);
  list() = std::move(names);
}

std::optional<std::string> Match(std::string_view name) {
  std::string_view n = str::TrimSpace(name);
  if (n.ends_with('.')) n.remove_suffix(1);
  std::string lower = str::ToLower(n);
  if (lower.empty()) return std::nullopt;
  std::shared_lock lock(listMu);
  for (const auto& pool : list()) {
    if (lower == pool) return pool;
    if (lower.size() > pool.size() && lower.ends_with(pool) && lower[lower.size() - pool.size() - 1] == '.')
      return pool;
  }
  return std::nullopt;
}

Status FetchPools(const std::function<Result<std::string>()>& fetch) {
  auto bytes = fetch();
  if (!bytes) return Fail(bytes.error());
  if (auto names = ParsePools(*bytes); !names) return Fail(names.error());
  // Readers see the old file or the new one, never half of it.
  const std::string path = PoolsFile();
  const std::string part = path + ".part";
  if (auto st = platform::WriteFile(part, *bytes); !st) return st;
  return platform::Rename(part, path);
}

}  // namespace veq::minertrap
