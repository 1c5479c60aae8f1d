#include "whatsnew/whatsnew.h"

#include <algorithm>
#include <charconv>

#include "base/jsonx.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "platform/ntfile.h"

namespace veq::whatsnew {

template <class V>
void VisitFields(V& v, State& r) {
  v("base", r.Base, jsonx::kOmitEmpty);
  v("seen", r.Seen);
  v("at", r.At);
}

namespace {

constexpr std::size_t kMaxSize = 16384;

std::vector<std::string> allIds() {
  std::vector<std::string> out;
  for (const auto& item : kItems) out.emplace_back(item.ID);
  return out;
}

// At most `limit` + 1 bytes, so that a file that grew past the limit is seen to.
Result<std::string> readBounded(std::string_view path, std::size_t limit) {
  auto h = platform::OpenForRead(path);
  if (!h) return Fail(h.error());
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    auto n = platform::ReadHandle(*h, buf);
    if (!n) return Fail(n.error().Wrap(fmt::format("read {}", path)));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace

State Load() { return LoadAt(paths::WhatsNewFile()); }

State LoadAt(std::string_view path) {
  auto info = platform::Lstat(path);
  if (!info && (Is(info.error(), codes::kFileNotFound) || Is(info.error(), codes::kPathNotFound))) return {};
  State fallback{"", allIds(), Time()};
  if (!info || info->isDir || info->isLink || info->size > kMaxSize) return fallback;
  auto text = readBounded(path, kMaxSize);
  if (!text || text->size() > kMaxSize) return fallback;
  State file;
  if (!jsonx::Unmarshal(*text, file)) return fallback;
  State out{file.Base, {}, file.At};
  for (const auto& id : allIds())
    if (std::find(file.Seen.begin(), file.Seen.end(), id) != file.Seen.end()) out.Seen.push_back(id);
  return out;
}

Status MarkFresh(std::string_view version) { return MarkFreshAt(paths::WhatsNewFile(), version, Now()); }

Status MarkFreshAt(std::string_view path, std::string_view version, const Time& at) {
  State record;
  if (parse(version).ok) record.Base = std::string(version);
  record.Seen = allIds();
  return writeAt(path, at, std::move(record));
}

Parsed parse(std::string_view version) {
  std::string_view v = str::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+"));
  auto parts = str::Split(v, ".");
  if (parts.size() != 3) return {};
  std::uint64_t n[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = parts[i];
    if (p.empty() || !str::IsDigits(p)) return {};
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return {};
  }
  return {true, n[0], n[1], n[2]};
}

Status writeAt(std::string_view path, const Time& at, State record) {
  record.At = at.UTC();
  std::string text;
  try {
    text = jsonx::Marshal(record) + "\n";
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  const std::string tmp = std::string(path) + ".tmp";
  (void)platform::RemoveFile(tmp);  // a leftover of a write that died; the create below says if it stays
  auto w = platform::FileWriter::Create(tmp, platform::FileKind::Private, /*mustBeNew=*/true);
  if (!w) return Fail(w.error());
  auto wrote = w->Write(text);
  auto closed = w->Close();
  if (!wrote || !closed) {
    (void)platform::RemoveFile(tmp);  // the error below is what the caller needs
    return Fail(!wrote ? wrote.error() : closed.error());
  }
  return platform::Rename(tmp, path);
}

}  // namespace veq::whatsnew
