// Shortcuts written in the Shell Link format, and the known folders from the shell-folder values.
#include "platform/shelllink.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/registry.h"

namespace veq::platform {
namespace {

constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kHasName = 0x4;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kHasArguments = 0x20;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kLinkInfoHeaderSize = 0x24;  // with the Unicode path offsets
constexpr std::uint32_t kDriveFixedType = 3;
constexpr std::uint32_t kShowNormal = 1;

// Writing the low byte first gives the format's little-endian order on any host: 0x1234 is written
// as 34 12.
void u16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void u32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void u64(std::string& b, std::uint64_t v) {
  u32(b, static_cast<std::uint32_t>(v));
  u32(b, static_cast<std::uint32_t>(v >> 32));
}

// The shell writes a path's ANSI form with "?" for what the code page lacks.
std::string ansi(std::string_view utf8) {
  std::string out;
  for (unsigned char c : utf8) {
    // A lead byte yields one question mark and continuation bytes (10xxxxxx) yield nothing, so a
    // character of two to four bytes becomes a single mark.
    if (c < 0x80) out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80) out += '?';
  }
  return out;
}

std::string linkInfo(const std::string& target, std::uint32_t serial) {
  std::string volume;
  u32(volume, 0x11);  // VolumeIDSize: the fixed part and an empty label
  u32(volume, kDriveFixedType);
  u32(volume, serial);
  u32(volume, 0x10);  // VolumeLabelOffset
  volume += '\0';
  const std::string base = ansi(target) + '\0';
  const std::string suffix(1, '\0');
  const std::string baseW = utf::ToUtf16LE(target) + std::string(2, '\0');
  const std::string suffixW(2, '\0');
  // Each offset counts from the start of this block and must follow the order of the final
  // concatenation. For the target C:\a they are 36 for the volume, 53 for the base, 58 for the
  // suffix, then 59 and 69 for the UTF-16 pair, and the size is 71.
  const auto volumeAt = kLinkInfoHeaderSize;
  const auto baseAt = volumeAt + static_cast<std::uint32_t>(volume.size());
  const auto suffixAt = baseAt + static_cast<std::uint32_t>(base.size());
  const auto baseWAt = suffixAt + static_cast<std::uint32_t>(suffix.size());
  const auto suffixWAt = baseWAt + static_cast<std::uint32_t>(baseW.size());
  const auto size = suffixWAt + static_cast<std::uint32_t>(suffixW.size());
  std::string b;
  u32(b, size);
  u32(b, kLinkInfoHeaderSize);
  u32(b, 1);  // VolumeIDAndLocalBasePath
  u32(b, volumeAt);
  u32(b, baseAt);
  u32(b, 0);  // no network part
  u32(b, suffixAt);
  u32(b, baseWAt);
  u32(b, suffixWAt);
  return b + volume + base + suffix + baseW + suffixW;
}

// A counted Unicode string of the StringData section.
void text(std::string& b, std::string_view s) {
  std::string w = utf::ToUtf16LE(s);
  // The count is in UTF-16 units, not bytes, and no terminator follows: "ab" is written as 2 and
  // four bytes. Longer text is cut at 65,535 units so that count and data agree.
  u16(b, static_cast<std::uint16_t>(std::min<std::size_t>(w.size() / 2, 0xFFFF)));
  b += w.substr(0, std::min<std::size_t>(w.size(), 0xFFFF * 2));
}

}  // namespace

Status CreateShortcut(std::string_view linkPath, const ShellLink& link) {
  ByHandleFileInformation facts;
  if (auto h = OpenForAttributes(link.Target)) {
    if (auto info = GetFileInformationByHandle(*h)) facts = *info;
  }  // a target that is not there yet still makes a shortcut, as SetPath allows
  // The flags tell a reader which blocks follow the header, so each optional one set here needs
  // its matching write below. Link info is written for every shortcut and text writes UTF-16,
  // hence the two fixed bits.
  std::uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.Description.empty()) flags |= kHasName;
  if (!link.WorkingDir.empty()) flags |= kHasWorkingDir;
  if (!link.Arguments.empty()) flags |= kHasArguments;
  std::string b;
  // The header's own size: the fields from here up to the link info add up to 76 bytes, so none
  // may be added or left out.
  u32(b, 0x4C);
  // The length is given because the literal holds NUL bytes.
  b += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);  // CLSID_ShellLink
  u32(b, flags);
  u32(b, facts.FileAttributes);
  u64(b, static_cast<std::uint64_t>(facts.CreationTime));
  u64(b, static_cast<std::uint64_t>(facts.LastAccessTime));
  u64(b, static_cast<std::uint64_t>(facts.LastWriteTime));
  u32(b, facts.FileSizeLow);
  u32(b, 0);  // icon index
  u32(b, kShowNormal);
  u16(b, 0);  // no hot key
  u16(b, 0);
  u32(b, 0);
  u32(b, 0);
  b += linkInfo(link.Target, facts.VolumeSerialNumber);
  // The format fixes this order of name, working folder and arguments, and the strings carry no
  // tag to tell them apart.
  if (flags & kHasName) text(b, link.Description);
  if (flags & kHasWorkingDir) text(b, link.WorkingDir);
  if (flags & kHasArguments) text(b, link.Arguments);
  u32(b, 0);  // the terminal block: no extra data
  const std::string path(linkPath);
  // For C:\Menu\App.lnk this checks C:\Menu, so a missing folder is reported as such before a
  // write is tried.
  auto slash = path.find_last_of('\\');
  if (slash != std::string::npos && !Exists(path.substr(0, slash)))
    return Fail(Error(fmt::format("{}: the system cannot find the path specified", path), codes::kPathNotFound));
  return WriteFileAtomic(path, b);
}

Result<std::string> KnownFolderPath(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::CommonPrograms: {
      auto v = RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                            "Common Programs");
      std::string raw = v ? *v : "%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs";
      auto data = RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", "ProgramData");
      std::string programData = data ? str::ReplaceAll(*data, "%SystemDrive%", "C:") : "C:\\ProgramData";
      for (std::string_view name : {"%ProgramData%", "%ALLUSERSPROFILE%"}) {
        std::size_t at = 0;
        // The search ignores case by lower-casing both sides, but the position is used on raw, so
        // lower-casing must keep the length. Moving past the inserted text stops a value that
        // contains the name itself from being replaced for ever.
        while ((at = str::ToLower(raw).find(str::ToLower(name), at)) != std::string::npos) {
          raw.replace(at, name.size(), programData);
          at += programData.size();
        }
      }
      return raw;
    }
  }
  return Fail(Error("the system cannot find the file specified", codes::kFileNotFound));
}

}  // namespace veq::platform
