/*
 * Sets up two accounts on a test machine and lets tests write, read, link and re-own files by
 * Windows path. The helpers turn each path into a host path with Host and use the host's file
 * system directly, so a test can prepare and check files without going through the code it tests.
 */
#include "baits/testing/person_fixture.h"

#include "platform/testing/host_files.h"

#include <filesystem>
#include <fstream>

namespace veq::baits::testing {

namespace fs = std::filesystem;

void PersonFixture::SetUp() {
  MachineRootFixture::SetUp();
  auto a = AddPerson("alex", kAlex);
  sam = AddPerson("sam", kSam).sid.str();
  const std::string p = "C:\\Users\\alex";
  alex.SID = a.sid.str();
  alex.Name = "alex";
  alex.Profile = p;
  alex.Desktop = p + "\\Desktop";
  alex.Documents = p + "\\Documents";
  alex.Downloads = p + "\\Downloads";
  alex.LocalAppData = p + "\\AppData\\Local";
  alex.RoamingAppData = p + "\\AppData\\Roaming";
}

void PersonFixture::Put(const std::string& winPath, const std::string& content, unsigned uid) {
  std::string h = Host(winPath);
  fs::create_directories(fs::path(h).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // out before the owner changes.
  std::ofstream(h, std::ios::binary) << content;
  // Only the file is handed to uid, not the folders made for it.
  Chown(winPath, uid);
}

std::string PersonFixture::Read(const std::string& winPath) const {
  // A missing file reads as an empty string; use There to tell the two apart.
  std::ifstream in(Host(winPath), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool PersonFixture::There(const std::string& winPath) const {
  std::error_code ec;
  // The status of the link itself is taken, so a link whose target is gone still counts as there.
  return fs::symlink_status(Host(winPath), ec).type() != fs::file_type::not_found;
}

unsigned PersonFixture::OwnerUid(const std::string& winPath) const {
  return veq::testing::HostOwner(Host(winPath));
}

void PersonFixture::Chown(const std::string& winPath, unsigned uid) const {
  EXPECT_TRUE(veq::testing::HostChown(Host(winPath), uid)) << winPath;
}

void PersonFixture::Link(const std::string& target, const std::string& link) const {
  std::error_code ec;
  fs::create_symlink(Host(target), Host(link), ec);
  EXPECT_FALSE(ec) << ec.message();
}

void PersonFixture::HardLink(const std::string& target, const std::string& link) const {
  std::error_code ec;
  fs::create_hard_link(Host(target), Host(link), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace veq::baits::testing
