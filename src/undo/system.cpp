// The shadow-copy seam over the platform's shadow-copy service, volumes and event log.
#include "undo/system.h"

#include <cctype>

#include <fmt/format.h>

#include "base/fmtx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "evtlog/evtlog.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/shadow.h"
#include "platform/volume.h"

namespace veq::undo {
namespace {

// A platform failure as the seam reports it: the service's own texts for its HRESULTs.
Error fromPlatform(const Error& e) {
  // The new error is built from the HRESULT alone, so text wrapped around e is dropped, while the
  // code stays available for later checks. Errors without an HRESULT pass unchanged.
  if (auto hr = e.hresult()) return HResultError(*hr);
  return e;
}

// Marks the copy as somebody else's, because the service's record is not consulted for who made
// it. Create overrides Ours and Kind afterwards; copies from List keep this marking.
Copy copyOf(const platform::ShadowCopy& s) {
  Copy c;
  c.ID = s.ID;
  c.Device = s.DeviceObject;
  c.Volume = s.OriginalVolume;
  // A zero time means unknown and must stay zero for later IsZero checks, so it skips the
  // conversion to local time.
  c.Created = s.Created.IsZero() ? Time() : s.Created.Local();
  c.Kind = std::string(kKindOthers);
  return c;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool isGuidInBraces(std::string_view id) {
  // 38 is 32 hex digits, 4 dashes and 2 braces. The size test comes first, so front() and back()
  // are not called on an empty string.
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // With the brace at 0, groups of 8, 4, 4, 4 and 12 digits put the dashes at 9, 14, 19 and 24.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    char c = id[i];
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // above 127 can have.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::string> mountPoint(std::string_view path) {
  auto m = platform::GetVolumePathName(path);
  if (!m) return Fail(m.error().Wrap(fmt::format("the disk of {}", path)));
  return m;
}

// Goes from path to mount point to volume name. A mountPoint error already names the path and is
// returned as it is; wrapping it again would repeat the text.
Result<std::string> volumeOf(std::string_view path) {
  auto m = mountPoint(path);
  if (!m) return m;
  auto v = platform::GetVolumeNameForVolumeMountPoint(*m);
  if (!v) return Fail(v.error().Wrap(fmt::format("the disk of {}", path)));
  return v;
}

// Translates paths by text alone and opens no handle, so Close has nothing to release. With the
// mount C:\, the live path C:\Docs\a.txt becomes the copy's device followed by \Docs\a.txt.
class WinReader : public Reader {
 public:
  explicit WinReader(Copy c) : copy_(std::move(c)) {}
  Status Close() override { return {}; }
  std::string Path(std::string_view live) const override {
    auto mount = mountPoint(live);
    if (!mount) return {};
    auto vol = volumeOf(live);
    // Comparing volumes rather than drive letters keeps a folder where another disk is mounted out
    // of this copy, even though its path begins with the same letter.
    if (!vol || !str::EqualFold(*vol, copy_.Volume)) return {};
    std::string p = winpath::Clean(live);
    std::string m = *mount;
    std::string bare = m.ends_with('\\') ? m.substr(0, m.size() - 1) : m;
    std::string rest;
    if (p.size() < m.size()) {
      if (!str::EqualFold(p, bare)) return {};
    } else {
      if (!str::EqualFold(std::string_view(p).substr(0, m.size()), m)) return {};
      rest = p.substr(m.size());
    }
    // An empty rest still leaves the trailing backslash, which makes the result the root directory
    // of the copy instead of the bare device.
    return copy_.Device + "\\" + rest;
  }

 private:
  Copy copy_;
};

class Windows : public System {
 public:
  Status Supported() override {
    if (!platform::VssAvailable()) return Fail(ErrUnsupported());
    return {};
  }

  Result<Copy> Create(std::string_view volume) override {
    auto ok = platform::VssIsVolumeSupported(volume);
    // Stops just on a definite no. If the question itself fails, creation is tried anyway and its
    // own error is the one reported.
    if (ok && !*ok) return Fail(HResultError(platform::vss::kVolumeNotSupported));
    auto made = platform::VssCreateSnapshot(volume);
    if (!made) return Fail(fromPlatform(made.error()));
    Copy c = copyOf(*made);
    c.Ours = true;
    c.Kind = std::string(kKindOurs);
    return c;
  }

  Status Delete(const Copy& c) override {
    if (!isGuidInBraces(c.ID)) return Fail(fmt::format("not a copy's ID: {}", Quote(c.ID)));
    auto s = platform::VssDeleteSnapshot(c.ID);
    // A copy that is already gone counts as deleted, so deleting the same one twice succeeds.
    if (!s && !Is(s.error(), platform::vss::kObjectNotFound)) return Fail(fromPlatform(s.error()));
    return {};
  }

  bool Evicted(const Time& since) override {
    // Starts the search a minute early so that an event logged right around since is not missed;
    // the install date below gets the same 60 seconds.
    Time t = since.UTC().Add(-std::chrono::minutes(1));
    std::string stamp = FormatLogStamp(t);  // "2006-01-02 15:04:05.000"
    // Position 10 is the space between date and time. The event query needs a T there, and the Z
    // added below is right because t was turned to UTC: 15:04:05 is searched from 15:03:05.
    stamp[10] = 'T';
    std::string query = fmt::format(
        "*[System[Provider[@Name='volsnap'] and (EventID=25 or EventID=33 or EventID=35 or EventID=36) and "
        "TimeCreated[@SystemTime>='{}Z']]]",
        stamp);
    auto counted = evtlog::Count("System", query, 1);
    if (counted.Err && counted.N > 0) return true;
    // Windows installed or upgraded since then starts with no copies at all.
    auto installed = platform::RegGetNumber("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate");
    // Both sides are Unix seconds. An install date that can't be read gives false, not a guess.
    return installed && static_cast<std::int64_t>(*installed) >= since.Unix() - 60;
  }

  // Answers true just for the listed error codes. Another failure, such as denied access, proves
  // nothing about the copy and gives false, as does a copy without a device.
  bool Gone(const Copy& c) override {
    if (c.Device.empty()) return false;
    auto st = platform::Stat(c.Device + "\\");
    if (st) return false;
    for (ErrorCode code : {codes::kFileNotFound, codes::kPathNotFound, ErrorCode{123}, codes::kBadPathname, ErrorCode{21}})
      if (Is(st.error(), code)) return true;
    return false;
  }

  // The service lists the copies of the whole machine, so they are filtered here by volume name,
  // ignoring case. Entries without a device are left out because they could not be opened; no
  // match gives an empty list, not an error.
  Result<std::vector<Copy>> List(std::string_view volume) override {
    auto all = platform::QueryShadowCopies();
    if (!all) return Fail(fromPlatform(all.error()));
    std::vector<Copy> out;
    for (const auto& s : *all)
      if (!s.DeviceObject.empty() && str::EqualFold(s.OriginalVolume, volume)) out.push_back(copyOf(s));
    return out;
  }

  Result<std::unique_ptr<Reader>> Open(const Copy& c) override {
    if (c.Device.empty()) return Fail("Windows didn't say where this copy is");
    // Checked here because the reader only builds paths: without this, a vanished copy would show
    // up later as file errors. It can still disappear after opening.
    if (Gone(c)) return Fail("this copy no longer exists");
    return std::unique_ptr<Reader>(std::make_unique<WinReader>(c));
  }

  Status Resize(std::string_view volume, std::int64_t maximum) override {
    // The volume is passed twice: as the disk being copied and as the disk that holds its storage.
    // The limit set is therefore that of storage kept on the same disk.
    auto s = platform::ChangeDiffAreaMaximumSize(volume, volume, maximum);
    if (!s) return Fail(fromPlatform(s.error()));
    return {};
  }

  // Reads in two steps, so a failure in the second still returns Total and Free, with Err set and
  // Known not set. Callers must look at Known before using Max or Used.
  SpaceRead Space(std::string_view volume) override {
    SpaceRead r;
    auto disk = platform::GetDiskFreeSpaceEx(volume);
    if (!disk) {
      r.Err = disk.error();
      return r;
    }
    r.Space.Total = disk->Total;
    r.Space.Free = disk->TotalFree;
    auto areas = platform::QueryDiffAreasForVolume(volume);
    if (!areas) {
      r.Err = fromPlatform(areas.error());
      return r;
    }
    r.Space.Known = true;
    for (std::size_t i = 0; i < areas->size(); ++i) {
      const auto& a = (*areas)[i];
      // The limit comes from the first area while usage adds up over them all: areas using 10 and
      // 20 with limits 100 and 50 give Used 30 and Max 100. With no area, Known is set and both
      // keep their defaults.
      if (i == 0) r.Space.Max = a.MaximumDiffSpace;
      r.Space.Used += a.UsedDiffSpace;
    }
    return r;
  }

  Result<std::string> VolumeOf(std::string_view path) override { return volumeOf(path); }
};

}  // namespace

System& WindowsSystem() {
  static Windows sys;  // no state: one value serves every caller
  return sys;
}

Error ErrUnsupported() { return Error("ransomware undo isn't available on this system", codes::kNotSupported); }

std::string HResultText(HResult hr) {
  switch (hr.value) {
    case 0x80042302: return "the Volume Shadow Copy service had an error (VSS_E_UNEXPECTED); see the Application event log";
    case 0x80042308: return "Windows has no such copy (VSS_E_OBJECT_NOT_FOUND)";
    case 0x8004230C: return "this disk can't have shadow copies (VSS_E_VOLUME_NOT_SUPPORTED)";
    case 0x80042316: return "another shadow copy is being made right now (VSS_E_SNAPSHOT_SET_IN_PROGRESS)";
    case 0x80042317:
      return "this disk has as many shadow copies as Windows allows (VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED)";
    case 0x8004231F: return "not enough room for the copy's storage (VSS_E_INSUFFICIENT_STORAGE)";
    case 0x80070005: return "access denied (run as administrator)";
    case 0x80070422: return "the Volume Shadow Copy service is disabled";
    // Unlisted codes are shown as eight upper-case hex digits, so 0x80070057 stays searchable.
    default: return fmt::format("Volume Shadow Copy error 0x{:08X}", hr.value);
  }
}

Error HResultError(HResult hr) { return Error(HResultText(hr), hr); }

Result<std::map<std::string, std::string>> ShadowDrives() {
  auto all = platform::QueryShadowCopies();
  if (!all) return Fail(fromPlatform(all.error()));
  std::map<std::string, std::string> out;
  for (const auto& s : *all) {
    auto at = s.DeviceObject.find_last_of('\\');
    std::string key = str::ToLower(at == std::string::npos ? s.DeviceObject : s.DeviceObject.substr(at + 1));
    std::string drive = DiskName(s.OriginalVolume);
    // DiskName returns the volume text or a mount folder when there is no drive letter; the test
    // for two characters ending in a colon drops both.
    if (!key.empty() && drive.size() == 2 && drive[1] == ':') out[key] = drive;
  }
  return out;
}

std::string DiskName(std::string_view volume) {
  auto paths = platform::GetVolumePathNamesForVolumeName(volume);
  if (!paths || paths->empty() || (*paths)[0].empty()) return std::string(volume);
  std::string first = (*paths)[0];
  if (first.ends_with('\\')) first.pop_back();
  return first;
}

std::string ServiceProblem() {
  auto scm = platform::OpenSCManager(platform::kScManagerConnect);
  if (!scm) return {};
  auto svc = platform::OpenService(*scm, "VSS", platform::kServiceQueryConfig);
  if (!svc) return "Windows' Volume Shadow Copy service is missing";
  // A configuration that can't be read is not reported as a problem. Nor is a stopped service,
  // since Windows starts this one on demand unless it is disabled.
  auto cfg = platform::QueryServiceConfig(*svc);
  if (cfg && cfg->startType == platform::kServiceDisabled)
    return "Windows' Volume Shadow Copy service is disabled (Services, \"Volume Shadow Copy\": set it to Manual)";
  return {};
}

}  // namespace veq::undo
