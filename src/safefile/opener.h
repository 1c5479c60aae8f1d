// The link-safe opener under every look: internal to the package (and its tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "platform/ntfile.h"

namespace veq::safefile::detail {

// Error codes of the package's own errors.
inline constexpr ErrorCode kHeldCode = 0xE0000101;      // "held under an oplock"
inline constexpr ErrorCode kNotSameCode = 0xE0000102;   // "not the same file"
inline constexpr ErrorCode kNotLocalCode = 0xE0000103;  // "not a local drive"
Error heldError();
Error notSameError();

bool cloudTag(std::uint32_t tag);
bool placeholderTag(std::uint32_t tag);
bool linkTag(std::uint32_t tag);
// A path component counts as a link.
bool isLink(std::uint32_t tag);

struct Split {
  std::string root;  // "C:\"
  std::string rest;
  bool ok = false;
};
Split split(std::string_view path);
Result<platform::FileHandle> rootOf(std::string_view root);
Result<platform::FileHandle> ntCreate(const platform::FileHandle& folder, std::string_view name, std::uint32_t access,
                                      std::uint32_t options, std::uint32_t attrs);
Result<platform::FileHandle> ntOpenOpts(const platform::FileHandle& folder, std::string_view name,
                                        std::uint32_t access, std::uint32_t options);
Result<platform::FileHandle> ntOpen(const platform::FileHandle& folder, std::string_view name, std::uint32_t access);

struct Opened {
  platform::FileHandle handle;
  std::string skip;
  bool missing = false;
  bool reparse = false;
  platform::ByHandleFileInformation info;
};
Opened openFor(std::string_view path, bool identityOnly);
inline Opened open(std::string_view path) { return openFor(path, false); }
inline Opened openF(std::string_view path) { return openFor(path, false); }

struct Walked {
  platform::FileHandle handle;
  std::string skip;
  Error err;
  bool failed = false;
};
Walked walkOpen(const platform::FileHandle& root, std::string_view rest, std::uint32_t lastOptions);

std::uint32_t tagOf(const platform::FileHandle& h);
struct Contents {
  std::string skip;
  bool reparse = false;
};
Contents contents(std::uint32_t attributes, std::uint32_t tag);
Result<platform::FileHandle> readHandle(const platform::FileHandle& meta, bool reparse,
                                        const platform::ByHandleFileInformation& info);
std::string idOf(const platform::ByHandleFileInformation& info);
std::string idOfHandle(const platform::FileHandle& h, const platform::ByHandleFileInformation& info);
std::int64_t changeTime(const platform::FileHandle& h, const platform::ByHandleFileInformation& info);
std::int64_t usnOf(const platform::FileHandle& h);
std::string zoneOf(const platform::FileHandle& h);

// Opens through local folder links.
struct LinkTarget {
  std::string target;
  bool ok = false;
};
LinkTarget localLinkTarget(const platform::FileHandle& link, std::string_view parent);
// Below a link it followed (depth above 0), names are matched exactly: matching their case would
// list a folder the link leads to, which may be another account's.
platform::FileHandle openLocal(std::string_view path, bool folderWanted, int depth);

}  // namespace veq::safefile::detail
