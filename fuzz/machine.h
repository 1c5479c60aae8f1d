// A stand-in machine for the fuzz targets that read files: one temporary machine root per
// process, removed at exit.
#pragma once

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace veq::fuzz {

// The folder goes when the process exits normally; the path stays until then.
struct TempMachine {
  std::string root;
  TempMachine() {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / fmt::format("veq-fuzz-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(dir);
    root = dir.string();
    if (!platform::SetEnvironmentVariable("VEQ_MACHINE_ROOT", root)) std::abort();
    platform::ResetMachineCache();
    if (!platform::EnsureMachine()) std::abort();
  }
  ~TempMachine() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

inline void UseTempMachine() { static const TempMachine machine; }

// Writes the bytes as the file at a Windows path of the machine, creating its folder.
inline void Put(std::string_view winPath, std::string_view bytes) {
  auto slash = winPath.rfind('\\');
  if (slash != std::string_view::npos && !platform::MkdirAll(winPath.substr(0, slash))) std::abort();
  if (!platform::WriteFile(winPath, bytes)) std::abort();
}

// Reading through the machine's files costs far more than the record's own reading, so the file
// path takes one input in eight (chosen by content, so a crash replays).
inline bool ThroughFile(std::string_view bytes) { return std::hash<std::string_view>{}(bytes) % 8 == 0; }

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace veq::fuzz
