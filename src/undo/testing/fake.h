// Test doubles of the undo package: a System that records what it was asked, and a state store in
// memory that can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "undo/journal.h"
#include "undo/system.h"

namespace veq::undo::testing {

class FakeReader : public Reader {
 public:
  FakeReader(std::string live, std::string copy) : live_(std::move(live)), copy_(std::move(copy)) {}
  Status Close() override { return {}; }
  std::string Path(std::string_view p) const override {
    auto rel = relIn(live_, p);
    if (!rel) return {};
    return *rel == "." ? copy_ : copy_ + "\\" + *rel;
  }

 private:
  std::string live_, copy_;
};

class FakeSystem : public System {
 public:
  std::optional<Error> unsupported;
  std::map<std::string, std::string> volumeOf;  // root -> volume; missing gives an error
  std::map<std::string, SpaceRead> spaces;      // volume -> figures
  // Figures after the first Create on a volume (a storage area that came with the copy).
  std::map<std::string, SpaceRead> spacesAfterCreate;
  std::optional<Error> createError, resizeError, deleteError, listError;
  std::vector<Copy> made, deleted;
  std::vector<std::pair<std::string, std::int64_t>> resized;
  std::map<std::string, std::vector<Copy>> listed;  // volume -> copies
  Time now = Time::FromUnix(1'800'000'000);
  int counter = 0;

  Status Supported() override {
    if (unsupported) return Fail(*unsupported);
    return {};
  }
  Result<Copy> Create(std::string_view volume) override {
    if (createError) return Fail(*createError);
    Copy c;
    c.ID = fmt::format("{{0000000{}-0000-0000-0000-000000000000}}", ++counter);
    c.Volume = std::string(volume);
    c.Device = fmt::format("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy{}", counter);
    c.Created = now;
    made.push_back(c);
    listed[c.Volume].push_back(c);
    if (auto it = spacesAfterCreate.find(c.Volume); it != spacesAfterCreate.end()) spaces[c.Volume] = it->second;
    return c;
  }
  Status Delete(const Copy& c) override {
    if (deleteError) return Fail(*deleteError);
    deleted.push_back(c);
    return {};
  }
  bool Evicted(const Time&) override { return false; }
  bool Gone(const Copy&) override { return false; }
  Result<std::vector<Copy>> List(std::string_view volume) override {
    if (listError) return Fail(*listError);
    return listed[std::string(volume)];
  }
  Result<std::unique_ptr<Reader>> Open(const Copy&) override { return Fail("not opened in tests"); }
  Status Resize(std::string_view volume, std::int64_t maximum) override {
    if (resizeError) return Fail(*resizeError);
    resized.emplace_back(std::string(volume), maximum);
    return {};
  }
  SpaceRead Space(std::string_view volume) override { return spaces[std::string(volume)]; }
  Result<std::string> VolumeOf(std::string_view path) override {
    for (const auto& [root, vol] : volumeOf)
      if (within(path, root)) return vol;
    return Fail(fmt::format("the disk of {}: not found", path), codes::kPathNotFound);
  }
};

// The state in memory behind the package's seams; `failing` store calls fail from the next one on.
class FakeStore {
 public:
  config::State state;
  int failing = 0;  // this many of the next store calls fail
  bool failForever = false;
  int calls = 0;
  std::vector<std::string> logged;

  FakeStore() {
    state = config::NewState();
    LoadStateHook.Set([this]() -> Result<config::State> { return state; });
    UpdateStateHook.Set([this](const std::function<Status(config::State&)>& edit) -> Status {
      ++calls;
      if (failForever || failing > 0) {
        if (failing > 0) --failing;
        return Fail("state.json: the disk is full");
      }
      config::State copy = state;
      if (auto s = edit(copy); !s) return s;
      state = std::move(copy);
      return {};
    });
    RetrySleepHook.Set([](std::chrono::milliseconds) {});
    Logf.Set([this](const std::string& line) { logged.push_back(line); });
  }
  ~FakeStore() {
    LoadStateHook.Clear();
    UpdateStateHook.Clear();
    RetrySleepHook.Clear();
    Logf.Clear();
  }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  config::UndoState& undo() {
    if (!state.Undo) state.Undo = config::UndoState{};
    return *state.Undo;
  }
};

}  // namespace veq::undo::testing
