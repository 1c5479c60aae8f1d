/*
 * Builds the product's file locations, gives paths a comparable form, and looks up files safely by
 * name or by ID. The locations are joined on each call from the machine's default folders. Same
 * and Under compare Clean forms and work on text alone, while Key first asks the disk for the long
 * form through Long. OpenRegular and WhereIs work on open handles, so what they check belongs to
 * the very file they opened.
 */
#include "paths/paths.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "base/utf.h"
#include "base/winpath.h"
#include "platform/ntfile.h"
#include "platform/pathname.h"
#include "sysenv/sysenv.h"

namespace veq::paths {
namespace {

constexpr std::string_view kProductFolder = "Tessivar";
constexpr auto kLongPathWait = std::chrono::seconds(1);

std::string programFiles() { return sysenv::Defaults(sysenv::Machine()).ProgramFiles; }
std::string programData() { return sysenv::Defaults(sysenv::Machine()).ProgramData; }

std::string inInstall(std::string_view name) { return winpath::Join({programFiles(), kProductFolder, name}); }
std::string inData(std::string_view name) { return winpath::Join({programData(), kProductFolder, name}); }

// A local drive path without a stream suffix: the only paths worth asking for a long form.
bool plainDrivePath(std::string_view p) {
  if (p.size() <= 3 || p[1] != ':' || p[2] != '\\') return false;
  // The search starts at index 2 to skip the drive's own colon; a later one marks a stream.
  if (p.find(':', 2) != std::string_view::npos) return false;
  switch (platform::GetDriveType(p.substr(0, 3))) {
    case platform::kDriveRemovable:
    case platform::kDriveFixed:
    case platform::kDriveCdrom:
      return true;
    default:
      return false;
  }
}

bool badChar(char32_t r) {
  if (r < 32) return true;
  switch (r) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

// Windows ignores an extension and the blanks before it when it matches device names, so "Aux
// .log" is reduced to "AUX". The rest must match in full, which lets "console" through.
bool deviceName(std::string_view name) {
  if (auto dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string up = str::ToUpper(name);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"})
    if (up == d) return true;
  if (up.starts_with("COM") || up.starts_with("LPT")) {
    // Exactly one digit may follow: "COM1" is a device, "COM10" leaves "10" and passes. The
    // superscript digits take two bytes each in UTF-8, so they are compared as strings.
    std::string_view rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    for (std::string_view sup : {"\u00b9", "\u00b2", "\u00b3"})
      if (rest == sup) return true;
  }
  return false;
}


}  // namespace

std::string InstallDir() { return winpath::Join({programFiles(), kProductFolder}); }
std::string InstalledCLI() { return inInstall("veq.exe"); }
std::string InstalledService() { return inInstall("tevsvc.exe"); }
std::string InstalledApp() { return inInstall("rod-uda.exe"); }
std::string AppOffFile() { return inInstall("rod-uda.off"); }
std::string MinerPoolsFile() { return inInstall("miner-pools.txt"); }

std::string DataDir() { return winpath::Join({programData(), kProductFolder}); }
std::string ConfigFile() { return inData("config.json"); }
std::string StateFile() { return inData("state.json"); }
std::string SecretsFile() { return inData("secrets.json"); }
std::string AlertsDir() { return inData("alerts"); }
std::string EvidenceDir() { return inData("evidence"); }
std::string LogFile() { return inData("service.log"); }
std::string TestFile() { return inData("pending-test.json"); }
std::string TestPhoneFile() { return inData("test-phone.json"); }
std::string ClipboardTestFile() { return inData("clipboard-test.json"); }
std::string AppDir() { return inData("app"); }
std::string AppShownFile(std::uint32_t session, std::string_view id) {
  return winpath::Join({AppDir(), fmt::format("shown-{}-{}", session, id)});
}
std::string AppWelcomedFile() { return winpath::Join({AppDir(), "welcomed"}); }
std::string TourFile() { return inData("welcome-tour.json"); }
std::string WhatsNewFile() { return inData("whats-new.json"); }
std::string PublicDir() { return inData("public"); }
std::string PublicStatusFile() { return winpath::Join({PublicDir(), "status.json"}); }

std::string Clean(std::string_view path) { return str::FoldCase(winpath::Clean(path)); }

bool Same(std::string_view a, std::string_view b) { return Clean(a) == Clean(b); }

bool Under(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  std::string f = Clean(folder);
  if (!f.ends_with('\\')) f.push_back('\\');
  return Clean(path).starts_with(f);
}

// Long goes first because its answer comes in the disk's own spelling, which Clean must still
// fold. When no long form can be had, the key is made from the path as written.
std::string Key(std::string_view path) { return Clean(Long(path)); }

Status WinName(std::string_view name) {
  // Has to come first: name.back() further down needs a name that isn't empty.
  if (name.empty() || name == "." || name == "..")
    return Fail(fmt::format("the path has an empty or odd part ({})", Quote(name)));
  // The size is in UTF-8 bytes, so a name with accented letters reaches the limit with fewer than
  // 255 characters.
  if (name.size() >= 256) return Fail(fmt::format("{} is too long for a file name", Quote(name)));
  for (std::size_t i = 0; i < name.size();) {
    auto d = utf::DecodeRune(name, i);
    // An invalid byte decodes as U+FFFD and counts as allowed.
    if (badChar(d.rune)) return Fail(fmt::format("{} has a character a file name can't have", Quote(name)));
    i += d.size;
  }
  if (name.back() == '.' || name.back() == ' ') return Fail(fmt::format("{} ends in a dot or a space", Quote(name)));
  if (deviceName(name)) return Fail(fmt::format("{} is the name of a device on Windows", Quote(name)));
  return {};
}

// Looks at the path as written, without Clean, so forward slashes don't match. The closing
// backslash in the prefix leaves out the bin folder itself.
bool InRecycleBin(std::string_view path) {
  if (path.size() <= 3 || path[1] != ':') return false;
  return str::ToLower(path.substr(2)).starts_with("\\$recycle.bin\\");
}

std::string Long(std::string_view path) {
  // Without a "~" there can be no generated short name, so most calls end here without touching
  // the disk.
  if (path.find('~') == std::string_view::npos || !plainDrivePath(path)) return std::string(path);
  // On a slow or hung drive the answer may never come; the lookup is bounded and a late answer
  // is dropped.
  if (auto long_ = platform::GetLongPathNameWithin(path, kLongPathWait)) return *long_;
  return std::string(path);
}

// On success the caller gets the open handle that was checked, so the name can't come to mean
// another file between check and use.
Result<platform::FileHandle> OpenRegular(std::string_view path) {
  auto notRegular = [&] { return Fail(fmt::format("open {}: not an ordinary file", path)); };
  auto f = platform::OpenForRead(path);
  if (!f) {
    // A plain read open refuses folders; an ordinary open would take them and the check below
    // would then refuse them, so answer as that check would.
    if (Is(f.error(), codes::kAccessDenied)) {
      // Opening for attributes works on folders too. It only decides which error to give: if it
      // fails, or finds no folder, the first error is returned.
      if (auto h = platform::OpenForAttributes(path)) {
        auto info = platform::GetFileInformationByHandle(*h);
        if (info && (info->FileAttributes & platform::kAttrDirectory)) return notRegular();
      }
    }
    return Fail(f.error());
  }
  // Missing information counts as a refusal. The file type test turns away what opens by name but
  // is not on a disk, such as a console or a pipe.
  auto info = platform::GetFileInformationByHandle(*f);
  if (info && !(info->FileAttributes & platform::kAttrDirectory) &&
      platform::GetFileType(*f) == platform::kFileTypeDisk)
    return f;
  f->Close();
  return notRegular();
}

// The ID is three groups of eight hexadecimal digits: volume serial, then the high and low halves
// of the file index. Only the first three characters of onDrive are used, as the root to open, so
// the rest of it need not exist.
Where WhereIs(std::string_view fileId, std::string_view onDrive) {
  Where w;
  if (fileId.size() != 24 || onDrive.size() <= 2 || onDrive[1] != ':') {
    w.err = Error("not a file ID or a path on a drive");
    return w;
  }
  std::array<std::uint32_t, 3> part{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view group = fileId.substr(i * 8, 8);
    auto v = codec::ParseNumber<std::uint32_t>(group, 16);
    if (!v) {
      w.err = Error(fmt::format("parse file ID: {} is not a hexadecimal number", Quote(group)));
      return w;
    }
    part[i] = *v;
  }
  auto [serial, high, low] = part;
  auto root = platform::OpenForAttributes(onDrive.substr(0, 3));
  if (!root) {
    w.err = root.error();
    return w;
  }
  auto rootInfo = platform::GetFileInformationByHandle(*root);
  if (!rootInfo) {
    w.err = rootInfo.error();
    return w;
  }
  // A file index means something only within its volume; on another drive the same number could
  // name an unrelated file.
  if (rootInfo->VolumeSerialNumber != serial) {
    w.err = Error("the file ID is of another drive");
    return w;
  }
  // The halves form one 64-bit index: high 1 and low 2 give 0x100000002.
  auto file = platform::OpenFileById(*root, (static_cast<std::uint64_t>(high) << 32) | low);
  if (!file) {
    const Error& e = file.error();
    // These codes mean that no file has this ID any more, which is an answer and not a failure, so
    // err stays empty.
    if (Is(e, codes::kFileNotFound) || Is(e, codes::kPathNotFound) || Is(e, codes::kInvalidParameter)) return w;
    w.err = e;
    return w;
  }
  // Set before the name is asked for, so a failure there reports a file that exists but whose path
  // is unknown.
  w.found = true;
  auto final = platform::GetFinalPathNameByHandle(*file, platform::kVolumeNameDos);
  if (!final) {
    w.err = final.error();
    return w;
  }
  std::string_view p = *final;
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  w.path = p;
  return w;
}

}  // namespace veq::paths
