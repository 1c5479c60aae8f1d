/*
 * Keeps a world-writable temporary folder in which tests place shell scripts and later look up and
 * read what those left. Paths are host paths except for the one Program returns, which is
 * translated for the Windows-style calls.
 */
#include "platform/testing/open_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/testing/machine_root.h"

namespace veq::testing {

OpenFolder::OpenFolder() {
  static std::atomic<int> n{0};
  // Process id and counter together keep names apart across processes and across objects in one
  // process.
  host_ = (std::filesystem::temp_directory_path() /
           ("veq-open-" + std::to_string(getpid()) + "-" + std::to_string(n++)))
              .string();
  // The umask trims the mode given at creation, so chmod sets it afterwards.
  std::filesystem::create_directories(host_);
  ::chmod(host_.c_str(), 0777);
}

OpenFolder::~OpenFolder() { RemoveTree(host_); }

std::string OpenFolder::Program(const std::string& name, const std::string& body) const {
  std::string path = host_ + "/" + name;
  {
    // The block closes the stream before the script can be started; Linux refuses to execute a
    // file still open for writing.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return platform::WinPathOf(path);
}

std::vector<std::string> OpenFolder::Files(const std::string& prefix) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(host_, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string OpenFolder::Read(const std::string& name) const {
  std::ifstream in(host_ + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace veq::testing
