// A host folder every account may use, for tests that start programs as other accounts: shell
// scripts as programs, and the files those programs leave behind. Removed when the object goes.
#pragma once

#include <string>
#include <vector>

namespace veq::testing {

class OpenFolder {
 public:
  OpenFolder();
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  const std::string& host() const { return host_; }
  // Writes an executable shell script (the body after "#!/bin/sh"); its Windows path.
  std::string Program(const std::string& name, const std::string& body) const;
  // The names in the folder that begin with the prefix, sorted.
  std::vector<std::string> Files(const std::string& prefix) const;
  // A file's text; empty when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::string host_;
};

}  // namespace veq::testing
