// A machine root with two people, alex (the person) and sam (another account), for the tests of
// the guarded file layer and what is built on it.
#pragma once

#include <string>

#include "config/config.h"
#include "platform/testing/machine_root.h"

namespace veq::baits::testing {

class PersonFixture : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override;

  // Writes a file at a Windows path (folders made), owned by uid.
  void Put(const std::string& winPath, const std::string& content, unsigned uid = kAlex);
  std::string Read(const std::string& winPath) const;
  bool There(const std::string& winPath) const;
  unsigned OwnerUid(const std::string& winPath) const;
  void Chown(const std::string& winPath, unsigned uid) const;
  // A symbolic link at `link` to the host folder or file of `target`.
  void Link(const std::string& target, const std::string& link) const;
  void HardLink(const std::string& target, const std::string& link) const;

  static constexpr unsigned kAlex = 1000;
  static constexpr unsigned kSam = 1001;
  config::UserInfo alex;
  std::string sam;  // sam's SID
  std::string docs = "C:\\Users\\alex\\Documents";
};

}  // namespace veq::baits::testing
