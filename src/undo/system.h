// The seam between undo and Windows' shadow-copy service: System (make, delete, list, open and
// size copies), Reader (a copy's files) and Supporter (whether copies can be used here), with the
// one implementation over the platform layer, and the texts of the service's errors.
//   auto& sys = undo::WindowsSystem();
//   auto copy = sys.Create(volume);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "undo/policy.h"

namespace veq::undo {

// The files of one copy, by the paths of the live files.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Status Close() = 0;
  // The live path's file inside the copy; empty when the path is not on the copy's volume.
  virtual std::string Path(std::string_view live) const = 0;
};

class Supporter {
 public:
  virtual ~Supporter() = default;
  // Nothing when shadow copies can be used on this system.
  virtual Status Supported() = 0;
};

// Figures of a disk and, apart, why the shadow-storage part (or all) of them could not be read.
struct SpaceRead {
  undo::Space Space;
  std::optional<Error> Err;
};

class System : public Supporter {
 public:
  virtual Result<Copy> Create(std::string_view volume) = 0;
  virtual Status Delete(const Copy& c) = 0;
  // Whether Windows itself removed shadow copies since then.
  virtual bool Evicted(const Time& since) = 0;
  // Whether the copy's device is certainly gone.
  virtual bool Gone(const Copy& c) = 0;
  virtual Result<std::vector<Copy>> List(std::string_view volume) = 0;
  virtual Result<std::unique_ptr<Reader>> Open(const Copy& c) = 0;
  virtual Status Resize(std::string_view volume, std::int64_t maximum) = 0;
  virtual SpaceRead Space(std::string_view volume) = 0;
  virtual Result<std::string> VolumeOf(std::string_view path) = 0;
};

// The implementation over the platform's shadow-copy service; it keeps no state.
System& WindowsSystem();

// "ransomware undo isn't available on this system"
Error ErrUnsupported();
// The text of a shadow-copy service failure.
std::string HResultText(HResult hr);
// An error with that text and the HRESULT as its code.
Error HResultError(HResult hr);

// Lower-cased device name ("harddiskvolumeshadowcopy3") to its volume's drive ("C:"); copies of
// volumes without a drive letter are left out.
Result<std::map<std::string, std::string>> ShadowDrives();
// The volume's drive ("C:") for messages; the volume text itself when it has none.
std::string DiskName(std::string_view volume);
// Why the shadow-copy service cannot serve; empty when it can or the manager can't be asked.
std::string ServiceProblem();

}  // namespace veq::undo
