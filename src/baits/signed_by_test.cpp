/*
 * Checks how signedBy combines signature validity with the signer's name. The test writes files,
 * registers signers for some of them, resets the provenance cache, and then runs a table of path
 * and name pairs through signedBy.
 */
#include <gtest/gtest.h>

#include "baits/catalog.h"
#include "platform/fs.h"
#include "platform/signing.h"
#include "platform/testing/machine_root.h"
#include "provenance/provenance.h"

namespace veq::baits {
namespace {

class SignedByTest : public testing::MachineRootFixture {};

TEST_F(SignedByTest, ValidSignatureWhoseSignerBeginsWithTheName) {
  struct File {
    const char* path;
    const char* signer;  // nullptr: unsigned
    bool valid;
  } files[] = {
      {"C:\\Apps\\firefox.exe", "Mozilla Corporation", true},
      {"C:\\Apps\\broken.exe", "Mozilla Corporation", false},
      {"C:\\Apps\\lookalike.exe", "Mozillaz Inc", true},
      {"C:\\Apps\\plain.exe", nullptr, false},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(platform::MkdirAll("C:\\Apps"));
    // The path is part of the content, so no two of these files hold the same bytes.
    ASSERT_TRUE(platform::WriteFile(f.path, std::string("MZ") + f.path));
    if (f.signer) {
      platform::SignerEntry e;
      e.Path = f.path;
      e.Signer = f.signer;
      e.Valid = f.valid;
      ASSERT_TRUE(platform::AddSigner(e));
    }
  }
  // Comes after the files and signers are in place, so that the cases below are judged on this
  // setup and not on results kept from before.
  provenance::ResetCacheForTests();
  struct Case {
    const char* path;
    const char* signer;
    bool want;
  } cases[] = {
      {"C:\\Apps\\firefox.exe", "", true},          // any valid signature
      {"C:\\Apps\\firefox.exe", "Mozilla", true},
      {"C:\\Apps\\firefox.exe", "mozilla", true},   // case ignored
      {"C:\\Apps\\firefox.exe", "Google", false},
      {"C:\\Apps\\firefox.exe", "Corporation", false},  // not at the start
      {"C:\\Apps\\broken.exe", "Mozilla", false},   // the name matches, the signature does not hold
      {"C:\\Apps\\broken.exe", "", false},
      {"C:\\Apps\\lookalike.exe", "Mozilla", false},  // not a whole word
      {"C:\\Apps\\plain.exe", "", false},
      {"C:\\Apps\\missing.exe", "", false},
  };
  // missing.exe is never created, so its case covers a path with no file behind it. The message
  // names the failing pair, since all cases share this line.
  for (const auto& c : cases) EXPECT_EQ(signedBy(c.path, c.signer), c.want) << c.path << " / " << c.signer;
}

}  // namespace
}  // namespace veq::baits
