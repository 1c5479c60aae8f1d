
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "safefile/opener.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"

namespace veq::safefile {

namespace p = veq::platform;
using namespace detail;

namespace {

constexpr std::size_t kHashBuffer = 1 << 20;

Error notExist() { return Error("The system cannot find the file specified.", codes::kFileNotFound); }
Error invalidArgument() { return Error("The parameter is incorrect.", codes::kInvalidParameter); }
Error pathError(std::string_view op, std::string_view path, const Error& cause) {
  return cause.WithMessage(fmt::format("{} {}: {}", op, path, cause.message()));
}
Error openError(std::string_view path, const Error& cause) { return pathError("open", path, cause); }
Error openError(std::string_view path, std::string_view text) { return openError(path, Error(std::string(text))); }

std::int64_t sizeOf(const p::ByHandleFileInformation& i) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(i.FileSizeHigh) << 32) + i.FileSizeLow);
}

// The skip text of a read handle that did not open.
std::string readHandleSkip(const Error& e) {
  if (Is(e, kNotSameCode)) return std::string(kLinkText);
  if (Is(e, kHeldCode)) return std::string(kHeldText);
  return std::string(kCantOpenText);
}

void fillIdentity(Facts& f, const p::FileHandle& h, const p::ByHandleFileInformation& info) {
  f.ID = idOfHandle(h, info);
  f.Changed = changeTime(h, info);
  f.USN = usnOf(h);
  f.Size = sizeOf(info);
}

// The listing step: the folder's first open (handle or error) becomes a folder open for listing.
Result<OpenFile> listable(Result<p::FileHandle> first, std::string_view path) {
  if (!first) {
    const Error& e = first.error();
    if (Is(e, kHeldCode)) return Fail(openError(path, kHeldText));
    if (Is(e, p::ntstatus::kObjectNameNotFound) || Is(e, p::ntstatus::kObjectPathNotFound))
      return Fail(openError(path, notExist()));
    if (Is(e, p::ntstatus::kReparsePointEncountered)) return Fail(openError(path, kLinkText));
    return Fail(openError(path, e));
  }
  if (isLink(tagOf(*first))) return Fail(openError(path, kLinkText));
  if (p::GetFileType(*first) != p::kFileTypeDisk) return Fail(openError(path, kNotPlainText));
  auto h = ntOpenOpts(*first, "", p::kFileListDirectory | p::kFileReadAttributes,
                      p::kFileOpenReparsePoint | p::kFileDirectoryFile);
  if (!h) {
    if (Is(h.error(), kHeldCode)) return Fail(openError(path, kHeldText));
    return Fail(openError(path, h.error()));
  }
  return OpenFile{std::string(path), std::move(*h)};
}

}  // namespace

Facts Look(std::string_view path, const Options& opts) {
  Facts f;
  auto o = openF(path);
  if (!o.handle.Valid()) {
    f.Skip = o.skip;
    f.Missing = o.missing;
    return f;
  }
  fillIdentity(f, o.handle, o.info);
  if (opts.Bait) {
    if (std::string bait = opts.Bait(f.ID); !bait.empty()) {
      f.Bait = std::move(bait);
      return f;
    }
  }
  f.Zone = zoneOf(o.handle);
  if (opts.ZoneOnly) return f;
  if (!opts.NoHash && opts.MaxHash >= 1 && f.Size > opts.MaxHash) {
    f.Skip = std::string(kTooBigText);
    return f;
  }
  auto rh = readHandle(o.handle, o.reparse, o.info);
  if (!rh) {
    f.Skip = readHandleSkip(rh.error());
    return f;
  }
  if (!opts.NoHash) {
    std::vector<char> buf(kHashBuffer);
    Sha256 sha;
    std::int64_t total = 0;
    for (;;) {
      if ((!opts.Deadline.IsZero() && Now().After(opts.Deadline)) || opts.Stop.stop_requested()) {
        f.Skip = std::string(kTooSlowText);
        return f;
      }
      auto n = p::ReadHandle(*rh, buf);
      if (!n) {
        f.Skip = std::string(kCantOpenText);
        return f;
      }
      if (*n == 0) {
        f.SHA256 = sha.Hex();
        if (p::SeekHandle(*rh, 0) && !opts.NoSignature) f.Signature = provenance::VerifyHandle(path, *rh, f.Size);
        return f;
      }
      sha.Add(std::string_view(buf.data(), *n));
      total += static_cast<std::int64_t>(*n);
      if (opts.MaxHash > 0 && total > opts.MaxHash) {
        f.Skip = std::string(kTooBigText);
        return f;
      }
    }
  }
  if (!opts.NoSignature) f.Signature = provenance::VerifyHandle(path, *rh, f.Size);
  return f;
}

StatResult Stat(std::string_view path) {
  auto o = openFor(path, true);
  if (!o.handle.Valid()) return {{}, o.missing ? std::string(kMissingText) : o.skip};
  Facts f;
  fillIdentity(f, o.handle, o.info);
  return {f.Stamp(), {}};
}

Result<OpenFile> OpenRead(std::string_view path) {
  auto o = open(path);
  if (!o.handle.Valid()) {
    if (o.missing) return Fail(openError(path, notExist()));
    return Fail(openError(path, o.skip));
  }
  auto h = ntOpen(o.handle, "", p::kFileReadData | p::kFileReadAttributes);
  if (!h) {
    if (Is(h.error(), kHeldCode)) return Fail(openError(path, kHeldText));
    return Fail(openError(path, h.error()));
  }
  return OpenFile{std::string(path), std::move(*h)};
}

Result<OpenFile> OpenDir(std::string_view path) {
  auto sp = split(path);
  if (!sp.ok) return Fail(openError(path, NotLocalWord(path)));
  auto root = rootOf(sp.root);
  if (!root) return Fail(openError(path, kNotDriveLetter));
  auto first = ntOpenOpts(*root, sp.rest, p::kFileReadAttributes, p::kFileOpenReparsePoint | p::kFileDirectoryFile);
  if (!first && Is(first.error(), p::ntstatus::kReparsePointEncountered)) {
    auto w = walkOpen(*root, sp.rest, p::kFileDirectoryFile);
    if (!w.skip.empty()) return Fail(openError(path, w.skip));
    if (w.failed) first = Fail(w.err);
    else first.emplace(std::move(w.handle));
  }
  return listable(std::move(first), path);
}

Result<OpenFile> OpenDirAt(const OpenFile& dir, std::string_view child) {
  std::string errPath = dir.Name + "\\" + std::string(child);
  if (child.empty() || child == "." || child == ".." || child.find_first_of("\\/:") != std::string_view::npos)
    return Fail(openError(errPath, invalidArgument()));
  auto first = ntOpenOpts(dir.Handle, child, p::kFileReadAttributes, p::kFileOpenReparsePoint | p::kFileDirectoryFile);
  auto r = listable(std::move(first), errPath);
  if (r) r->Name = winpath::Join({dir.Name, child});
  return r;
}

Result<std::string> FinalPath(std::string_view path) {
  auto o = openFor(path, true);
  if (!o.handle.Valid()) {
    if (o.missing) return Fail(openError(path, notExist()));
    return Fail(openError(path, o.skip));
  }
  return p::GetFinalPathNameByHandle(o.handle, p::kVolumeNameNt);
}

Facts Own(std::string_view path) {
  Facts f;
  auto h = p::OpenForRead(path);
  if (!h) {
    f.Skip = std::string(kCantOpenText);
    f.Missing = Is(h.error(), codes::kFileNotFound) || Is(h.error(), codes::kPathNotFound);
    return f;
  }
  auto info = p::GetFileInformationByHandle(*h);
  if (!info) {
    f.Skip = std::string(kCantOpenText);
    return f;
  }
  fillIdentity(f, *h, *info);
  std::vector<char> buf(kHashBuffer);
  Sha256 sha;
  for (;;) {
    auto n = p::ReadHandle(*h, buf);
    if (!n) {
      f.Skip = std::string(kCantOpenText);
      return f;
    }
    if (*n == 0) break;
    sha.Add(std::string_view(buf.data(), *n));
  }
  f.SHA256 = sha.Hex();
  return f;
}

EmbeddedSig EmbeddedSignature(std::string_view path) {
  auto o = open(path);
  if (!o.handle.Valid()) return {false, 0, o.missing ? std::string(kMissingText) : o.skip};
  const std::int64_t size = sizeOf(o.info);
  auto rh = readHandle(o.handle, o.reparse, o.info);
  if (!rh) return {false, size, readHandleSkip(rh.error())};
  auto at = [&](std::int64_t off, std::size_t want) -> std::string {
    if (off < 0 || off >= size) return {};
    if (!p::SeekHandle(*rh, off)) return {};
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      auto n = p::ReadHandle(*rh, std::span<char>(out.data() + got, want - got));
      if (!n) return {};
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  };
  auto u16 = [](const std::string& b, std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
  };
  auto u32 = [&](const std::string& b, std::size_t i) { return u16(b, i) | (u16(b, i + 2) << 16); };
  std::string dos = at(0, 64);
  if (dos.size() < 64 || !dos.starts_with("MZ")) return {false, size, {}};
  std::int64_t h = u32(dos, 60);
  std::string pe = at(h, 26);
  if (pe.size() < 26 || pe.substr(0, 4) != std::string("PE\0\0", 4)) return {false, size, {}};
  std::string magic = at(h + 24, 2);
  if (magic.size() < 2) return {false, size, {}};
  std::int64_t dirAt = h + (u16(magic, 0) == 0x20B ? 168 : 152);
  std::string dirEntry = at(dirAt, 8);
  if (dirEntry.size() < 8) return {false, size, {}};
  std::int64_t v = u32(dirEntry, 0);
  std::int64_t s = u32(dirEntry, 4);
  if (v == 0 || s < 8 || v + s > size || size - (v + s) > 8192) return {false, size, {}};
  std::string cert = at(v, 8);
  if (cert.size() < 8) return {false, size, {}};
  std::int64_t len = u32(cert, 0);
  bool ok = len > 8 && len <= s && u16(cert, 4) == 0x200 && u16(cert, 6) == 2;
  return {ok, size, {}};
}

UncheckedReason Unchecked(std::string_view reason) {
  if (reason == kTooSlowText) return {"slow", "checking it took too long"};
  if (reason == kOwnFailedText) return {"error", std::string(reason)};
  if (reason == kBusyText) return {"busy", std::string(reason)};
  if (reason == kUnsupportedText) return {"unsupported", std::string(reason)};
  if (reason == kCloudText) return {"cloud", std::string(reason)};
  return {"", std::string(reason)};
}

Digest Fingerprint(std::string_view path, std::chrono::nanoseconds limit, std::int64_t maxBytes) {
  std::string p(path);
  auto [f, why] = BoundedWhy<Facts>(limit, [p, limit, maxBytes] {
    Options o;
    o.MaxHash = maxBytes;
    o.Deadline = Now().Add(limit);
    o.NoSignature = true;
    return Look(p, o);
  });
  if (!why.empty()) return {{}, why};
  if (f.Missing) return {{}, std::string(kMissingText)};
  if (f.SHA256.empty() && f.Skip.empty()) return {{}, std::string(kCantOpenText)};
  return {f.SHA256, f.Skip};
}

namespace {
provenance::Result notChecked(std::string_view reason) {
  auto [code, text] = Unchecked(reason);
  provenance::Result r;
  r.Error = std::string(kNotCheckedPrefix) + text;
  r.Unchecked = code;
  r.Unknown = !code.empty();
  return r;
}
}  // namespace

provenance::Result Signature(std::string_view path, std::chrono::nanoseconds limit) {
  std::string p(path);
  auto [f, why] = BoundedWhy<Facts>(limit, [p] {
    Options o;
    o.NoHash = true;
    return Look(p, o);
  });
  if (!why.empty()) return notChecked(why);
  if (f.Missing) {
    provenance::Result r;
    r.Error = std::string(kNotCheckedPrefix) + std::string(kMissingText);
    return r;
  }
  if (f.Signature) return *f.Signature;
  return notChecked(f.Skip.empty() ? kCantOpenText : std::string_view(f.Skip));
}

}  // namespace veq::safefile
