// Opens through local folder links: identity and times of the file or folder at the end of a path,
// following junctions and folder links in the middle of it to local drive letters (metadata only).
#include <vector>

#include "base/strings.h"
#include "base/winpath.h"
#include "base/utf.h"
#include "safefile/opener.h"
#include "safefile/safefile.h"

namespace veq::safefile {

namespace p = veq::platform;
using namespace detail;

namespace detail {

constexpr int kMaxLinks = 8;

namespace {

std::uint32_t le32(const std::string& b, std::size_t i) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[i + static_cast<std::size_t>(k)]);
  return v;
}
std::uint16_t le16(const std::string& b, std::size_t i) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
}

}  // namespace

LinkTarget localLinkTarget(const p::FileHandle& link, std::string_view parent) {
  auto data = p::GetReparsePoint(link);
  if (!data) return {{}, false};
  std::string b = data->substr(0, 16384);
  if (b.size() < 20) return {{}, false};
  std::uint32_t tag = le32(b, 0);
  std::size_t start = 0;
  bool relative = false;
  if (tag == p::kTagMountPoint) {
    start = 16;
  } else if (tag == p::kTagSymlink) {
    start = 20;
    relative = (le32(b, 16) & 1) != 0;
  } else {
    return {{}, false};
  }
  std::size_t off = le16(b, 8);
  std::size_t len = le16(b, 10);
  if (b.size() < start + off + len || len % 2 != 0) return {{}, false};
  std::string name = utf::FromUtf16LE(std::string_view(b).substr(start + off, len));
  if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  std::string target;
  if (relative) {
    target = winpath::Clean(std::string(parent) + "\\" + name);
  } else {
    if (!name.starts_with("\\??\\") || name.size() < 7 || name[5] != ':' || name[6] != '\\') return {{}, false};
    target = name.substr(4);
  }
  while (!target.empty() && target.back() == '\\') target.pop_back();
  if (!split(target + "\\x").ok) return {{}, false};
  return {target, true};
}

p::FileHandle openLocal(std::string_view path, bool folderWanted, int depth) {
  auto sp = split(path);
  if (!sp.ok || depth > kMaxLinks) return {};
  auto root = rootOf(sp.root);
  if (!root) return {};
  auto comps = str::Split(sp.rest, "\\");
  p::FileHandle cur;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    std::uint32_t opts = p::kFileOpenReparsePoint;
    if (!last) opts |= p::kFileDirectoryFile;
    else opts |= folderWanted ? p::kFileDirectoryFile : p::kFileNonDirectoryFile;
    // Below a followed link, exact names only: a caseless match lists the folder it leads to.
    auto h = depth == 0 ? ntOpenOpts(cur.Valid() ? cur : *root, comps[i], p::kFileReadAttributes, opts)
                        : ntCreate(cur.Valid() ? cur : *root, comps[i], p::kFileReadAttributes, opts, p::kObjDontReparse);
    cur.Close();
    if (!h) return {};
    if (isLink(tagOf(*h))) {
      if (last) return {};
      std::vector<std::string> before(comps.begin(), comps.begin() + static_cast<std::ptrdiff_t>(i));
      std::string parent = before.empty() ? sp.root : sp.root + str::Join(before, "\\");
      auto [target, ok] = localLinkTarget(*h, parent);
      h->Close();
      if (!ok) return {};
      std::vector<std::string> after(comps.begin() + static_cast<std::ptrdiff_t>(i) + 1, comps.end());
      root->Close();
      return openLocal(target + "\\" + str::Join(after, "\\"), folderWanted, depth + 1);
    }
    cur = p::FileHandle(std::move(*h));  // through a temporary: see NtCreateFileEx
  }
  if (p::GetFileType(cur) != p::kFileTypeDisk) return {};
  return cur;
}

}  // namespace detail

FileID BaitID(std::string_view path) {
  auto h = openLocal(path, false, 0);
  if (!h.Valid()) return {{}, false};
  auto info = p::GetFileInformationByHandle(h);
  if (!info) return {{}, false};
  return {idOfHandle(h, *info), true};
}

std::optional<Attrs> FileAttrs(std::string_view path) {
  auto h = openLocal(path, false, 0);
  if (!h.Valid()) return std::nullopt;
  auto info = p::GetFileInformationByHandle(h);
  if (!info) return std::nullopt;
  Attrs a;
  a.ID = idOfHandle(h, *info);
  a.Size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info->FileSizeHigh) << 32) + info->FileSizeLow);
  a.Modified = FromFiletime(info->LastWriteTime).Local();
  a.Created = FromFiletime(info->CreationTime).Local();
  return a;
}

std::optional<Time> DirCreated(std::string_view path) {
  auto h = openLocal(path, true, 0);
  if (!h.Valid()) return std::nullopt;
  auto info = p::GetFileInformationByHandle(h);
  if (!info) return std::nullopt;
  return FromFiletime(info->CreationTime).Local();
}

}  // namespace veq::safefile
