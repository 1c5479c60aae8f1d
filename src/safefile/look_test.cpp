// Designated initializers below leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/scope.h"
#include "platform/ntfile.h"
#include "platform/signing.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/pe_fixture.h"
#include "safefile/pool.h"
#include "safefile/safefile.h"

namespace veq::safefile {
namespace {

namespace fs = std::filesystem;
namespace p = veq::platform;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

class LookTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    c_ = root() + "/drive_c";
    fs::create_directories(c_ + "/L/dir");
    put("L/hello.txt", "hello");
    put("L/empty.txt", "");
    put("L/100.bin", std::string(100, 'a'));
    put("L/101.bin", std::string(101, 'a'));
    fs::create_directory_symlink(c_ + "/L/dir", c_ + "/L/junction");
    fs::create_symlink(c_ + "/L/hello.txt", c_ + "/L/flink.txt");
    put("L/cloud.txt", "not here");
    ASSERT_TRUE(p::SetReparseTag("C:\\L\\cloud.txt", p::kTagCloud));
    ASSERT_TRUE(p::SetExtraAttributes("C:\\L\\cloud.txt", p::kAttrRecallOnOpen));
    put("L/dl.exe", "MZ downloaded");
    ASSERT_TRUE(p::WriteStream("C:\\L\\dl.exe", "Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n"));
  }
  void put(const std::string& rel, const std::string& data) { std::ofstream(c_ + "/" + rel, std::ios::binary) << data; }
  std::string c_;
};

TEST_F(LookTest, HashesWithinTheByteLimit) {
  Options o;
  o.MaxHash = 100;
  o.NoSignature = true;
  auto f100 = Look("C:\\L\\100.bin", o);
  EXPECT_EQ(f100.Skip, "");
  EXPECT_EQ(f100.Size, 100);
  EXPECT_EQ(f100.SHA256.size(), 64u);
  auto f101 = Look("C:\\L\\101.bin", o);
  EXPECT_EQ(f101.Skip, kTooBigText);
  EXPECT_EQ(f101.SHA256, "");
  EXPECT_EQ(f101.Size, 101);
  EXPECT_EQ(f101.ID.size(), 24u);

  auto hello = Look("C:\\L\\hello.txt", {});
  EXPECT_EQ(hello.SHA256, kHelloSha);
  ASSERT_TRUE(hello.Signature.has_value());
  EXPECT_EQ(hello.Signature->String(), "unsigned");
  auto empty = Look("C:\\L\\empty.txt", {});
  EXPECT_EQ(empty.SHA256, kEmptySha);
  EXPECT_TRUE(empty.Signature.has_value());
}

TEST_F(LookTest, RefusalsAndMissing) {
  struct Case {
    const char* path;
    std::string_view skip;
    bool missing;
  } cases[] = {
      {"C:\\L\\junction\\x.txt", kLinkText, false},
      {"C:\\L\\flink.txt", kLinkText, false},
      {"C:\\L\\cloud.txt", kCloudText, false},
      {"C:\\L\\dir", kNotPlainText, false},
      {"C:\\L\\gone.txt", "", true},
      {"\\\\srv\\share\\x", kRemoteText, false},
  };
  for (const auto& c : cases) {
    auto f = Look(c.path, {});
    EXPECT_EQ(f.Skip, c.skip) << c.path;
    EXPECT_EQ(f.Missing, c.missing) << c.path;
    EXPECT_EQ(f.ID, "") << c.path;
    EXPECT_FALSE(f.Signature.has_value()) << c.path;
  }
}

TEST_F(LookTest, HeldFileIsNotWaitedFor) {
  ASSERT_TRUE(p::SetOplockBreak("C:\\L\\hello.txt", true));
  EXPECT_EQ(Look("C:\\L\\hello.txt", {}).Skip, kHeldText);
  ASSERT_TRUE(p::SetOplockBreak("C:\\L\\hello.txt", false));
  EXPECT_EQ(Look("C:\\L\\hello.txt", {}).Skip, "");
}

TEST_F(LookTest, BaitIsNeverRead) {
  put("L/bait.txt", "secret");
  ASSERT_TRUE(p::WriteStream("C:\\L\\bait.txt", "Zone.Identifier", "ZoneId=3"));
  Options o;
  std::string seen;
  o.Bait = [&](const std::string& id) {
    seen = id;
    // From here on, any open of the bait's content or stream would fail and show in the facts.
    EXPECT_TRUE(p::SetOplockBreak("C:\\L\\bait.txt", true));
    return std::string("bait-1");
  };
  auto f = Look("C:\\L\\bait.txt", o);
  EXPECT_EQ(f.Bait, "bait-1");
  EXPECT_EQ(seen, f.ID);
  EXPECT_EQ(f.Size, 6);
  EXPECT_NE(f.Changed, 0);
  EXPECT_EQ(f.Zone, "");
  EXPECT_EQ(f.SHA256, "");
  EXPECT_EQ(f.Skip, "");
  EXPECT_FALSE(f.Signature.has_value());

  o.Bait = [](const std::string&) { return std::string(); };  // not a bait: looked at fully
  ASSERT_TRUE(p::SetOplockBreak("C:\\L\\bait.txt", false));
  EXPECT_EQ(Look("C:\\L\\bait.txt", o).Zone, "ZoneId=3");
}

TEST_F(LookTest, DeadlineZoneOnlyAndNoHash) {
  Options past;
  past.Deadline = Now().Add(-std::chrono::seconds(1));
  auto f = Look("C:\\L\\dl.exe", past);
  EXPECT_EQ(f.Skip, kTooSlowText);
  EXPECT_EQ(f.SHA256, "");
  EXPECT_NE(f.Zone, "");  // the mark is read before hashing

  Options stopped;  // a stop ends the hashing as the deadline does
  std::stop_source stop;
  stop.request_stop();
  stopped.Stop = stop.get_token();
  EXPECT_EQ(Look("C:\\L\\dl.exe", stopped).Skip, kTooSlowText);

  Options zone;
  zone.ZoneOnly = true;
  auto z = Look("C:\\L\\dl.exe", zone);
  EXPECT_EQ(z.Zone, "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(z.Skip, "");
  EXPECT_EQ(z.SHA256, "");

  Options none;
  none.NoHash = none.NoSignature = true;
  auto n = Look("C:\\L\\hello.txt", none);
  EXPECT_EQ(n.Skip, "");
  EXPECT_EQ(n.SHA256, "");
  EXPECT_FALSE(n.Signature.has_value());
}

TEST_F(LookTest, StatAndStamp) {
  auto [s, why] = Stat("C:\\L\\cloud.txt");  // placeholders have a stamp without a recall
  EXPECT_EQ(why, "");
  EXPECT_EQ(s.ID.size(), 24u);
  EXPECT_EQ(s.Size, 8);
  auto [m, mwhy] = Stat("C:\\L\\gone.txt");
  EXPECT_EQ(mwhy, kMissingText);
  EXPECT_EQ(m, Stamp{});
  EXPECT_EQ(Stat("C:\\L\\flink.txt").why, kLinkText);

  EXPECT_EQ((Stamp{"", 1, 2, 3}).Ident(), "");
  EXPECT_EQ((Stamp{"ab", 5, -7, 0}).Ident(), "ab|5|-7|0");
  EXPECT_EQ((Stamp{"ab", 5, -7, 0}).Key(), "");
  EXPECT_EQ((Stamp{"ab", 5, 7, 9}).Key(), "ab|5|7|9");
  Facts f = Look("C:\\L\\hello.txt", {});
  EXPECT_EQ(f.Stamp(), Stat("C:\\L\\hello.txt").stamp);
}

TEST_F(LookTest, OpenReadAndFinalPath) {
  auto r = OpenRead("C:\\L\\hello.txt");
  ASSERT_THAT(r, IsOk());
  char buf[16];
  auto n = p::ReadHandle(r->Handle, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  EXPECT_EQ(r->Name, "C:\\L\\hello.txt");

  auto cloud = OpenRead("C:\\L\\cloud.txt");
  ASSERT_FALSE(cloud);
  EXPECT_EQ(cloud.error().message(), "open C:\\L\\cloud.txt: " + std::string(kCloudText));
  auto gone = OpenRead("C:\\L\\gone.txt");
  ASSERT_THAT(gone, HasCode(codes::kFileNotFound));

  auto fp = FinalPath("C:\\L\\hello.txt");
  ASSERT_THAT(fp, IsOk());
  EXPECT_EQ(*fp, "\\Device\\HarddiskVolume3\\L\\hello.txt");
  auto fpl = FinalPath("C:\\L\\flink.txt");
  ASSERT_FALSE(fpl);
  EXPECT_EQ(fpl.error().message(), "open C:\\L\\flink.txt: " + std::string(kLinkText));
}

TEST_F(LookTest, OpenDirAndOpenDirAt) {
  put("L/dir/a.txt", "a");
  fs::create_directories(c_ + "/L/dir/child");
  auto d = OpenDir("C:\\L\\dir");
  ASSERT_THAT(d, IsOk());
  auto list = p::ListDirectory(d->Handle);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].FileName, "a.txt");

  auto child = OpenDirAt(*d, "child");
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(child->Name, "C:\\L\\dir\\child");
  for (const char* bad : {"..", ".", "", "a\\b", "a/b", "x:y"}) {
    auto e = OpenDirAt(*d, bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_THAT(e, HasCode(codes::kInvalidParameter)) << bad;
  }
  auto j = OpenDir("C:\\L\\junction");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "open C:\\L\\junction: " + std::string(kLinkText));
  auto through = OpenDir("C:\\L\\junction\\sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "open C:\\L\\junction\\sub: " + std::string(kLinkText));
  auto file = OpenDir("C:\\L\\hello.txt");
  ASSERT_THAT(file, HasCode(p::ntstatus::kNotADirectory));
  EXPECT_THAT(OpenDir("C:\\L\\none"), HasCode(codes::kFileNotFound));
  EXPECT_EQ(OpenDir("\\\\srv\\s\\d").error().message(), "open \\\\srv\\s\\d: " + std::string(kRemoteText));
}

TEST_F(LookTest, OwnFollowsLinksAndHashesEverything) {
  auto f = Own("C:\\L\\flink.txt");
  EXPECT_EQ(f.SHA256, kHelloSha);
  EXPECT_EQ(f.Skip, "");
  EXPECT_EQ(f.Size, 5);
  auto gone = Own("C:\\L\\gone.txt");
  EXPECT_EQ(gone.Skip, kCantOpenText);
  EXPECT_TRUE(gone.Missing);
}

TEST_F(LookTest, EmbeddedSignatureStructure) {
  struct Case {
    const char* name;
    testing::PEOptions opts;
    bool want;
  } cases[] = {
      {"signed32.exe", {.certificate = true}, true},
      {"signed64.exe", {.pe32plus = true, .certificate = true}, true},
      {"plain.exe", {}, false},
      {"revision.exe", {.certificate = true, .certRevision = 0x100}, false},
      {"type.exe", {.certificate = true, .certType = 1}, false},
      {"tail-ok.exe", {.certificate = true, .appended = 8192}, true},
      {"tail-long.exe", {.certificate = true, .appended = 8193}, false},
  };
  for (const auto& c : cases) {
    std::string bytes = testing::BuildPE(c.opts);
    put(std::string("L/") + c.name, bytes);
    auto [has, size, why] = EmbeddedSignature(std::string("C:\\L\\") + c.name);
    EXPECT_EQ(has, c.want) << c.name;
    EXPECT_EQ(size, static_cast<std::int64_t>(bytes.size())) << c.name;
    EXPECT_EQ(why, "") << c.name;
  }
  // A PE32+ image read at the PE32 place would miss its table: prove the two places differ.
  std::string wrong = testing::BuildPE({.pe32plus = true, .certificate = true});
  wrong[64 + 24] = 0x0B;  // magic PE32+ → PE32
  wrong[64 + 25] = 0x01;
  put("L/wrong.exe", wrong);
  EXPECT_FALSE(EmbeddedSignature("C:\\L\\wrong.exe").has);
  EXPECT_EQ(EmbeddedSignature("C:\\L\\gone.exe").why, kMissingText);
  EXPECT_EQ(EmbeddedSignature("C:\\L\\flink.txt").why, kLinkText);
}

TEST_F(LookTest, FingerprintAndSignature) {
  EXPECT_EQ(Fingerprint("C:\\L\\hello.txt", std::chrono::seconds(10), 0), (Digest{std::string(kHelloSha), ""}));
  EXPECT_EQ(Fingerprint("C:\\L\\gone.txt", std::chrono::seconds(10), 0), (Digest{"", std::string(kMissingText)}));
  EXPECT_EQ(Fingerprint("C:\\L\\101.bin", std::chrono::seconds(10), 100), (Digest{"", std::string(kTooBigText)}));

  auto link = Signature("C:\\L\\flink.txt", std::chrono::seconds(10));
  EXPECT_EQ(link.Error, "not checked: " + std::string(kLinkText));
  EXPECT_EQ(link.Unchecked, "");
  EXPECT_FALSE(link.Unknown);
  auto gone = Signature("C:\\L\\gone.txt", std::chrono::seconds(10));
  EXPECT_EQ(gone, (provenance::Result{.Error = "not checked: it isn't there"}));
  auto cloud = Signature("C:\\L\\cloud.txt", std::chrono::seconds(10));
  EXPECT_EQ(cloud.Unchecked, "cloud");
  EXPECT_TRUE(cloud.Unknown);

  put("L/signed.exe", "MZ signed");
  ASSERT_TRUE(p::AddSigner({.Path = "C:\\L\\signed.exe", .Signer = "Contoso Ltd"}));
  auto s = Signature("C:\\L\\signed.exe", std::chrono::seconds(10));
  EXPECT_TRUE(s.Valid);
  EXPECT_EQ(s.String(), "signed by Contoso Ltd");
}

TEST_F(LookTest, LooksThatRunPastTheirTimeLimit) {
  // Every look is held until the end of the test; the callers give up after their limits.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ScopedPool pool(PoolOptions{.gate = [gate] { gate.wait(); }});
  ScopeExit done([&] {
    release.set_value();
    // The held looks end by themselves; wait for them before the machine root goes away.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (detail::LooksUnderWay() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(detail::LooksUnderWay(), 0);
  });
  auto s = Signature("C:\\L\\hello.txt", std::chrono::milliseconds(20));
  EXPECT_EQ(s, (provenance::Result{.Error = "not checked: checking it took too long", .Unknown = true, .Unchecked = "slow"}));
  EXPECT_EQ(s.String(), "signature not checked (checking it took too long)");
  EXPECT_TRUE(s.NotItsDoing());
  EXPECT_EQ(Fingerprint("C:\\L\\hello.txt", std::chrono::milliseconds(20), 0),
            (Digest{"", std::string(kTooSlowText)}));
}

TEST(UncheckedTest, ReasonTable) {
  struct Case {
    std::string_view reason, code, text;
  } cases[] = {
      {"reading it took too long", "slow", "checking it took too long"},
      {"VEQ's own look at it failed", "error", "VEQ's own look at it failed"},
      {"VEQ had too many other files to look at just then", "busy", "VEQ had too many other files to look at just then"},
      {"VEQ can't look at it safely on this version of Windows", "unsupported",
       "VEQ can't look at it safely on this version of Windows"},
      {"stored in the cloud, not downloaded, so VEQ didn't read it", "cloud",
       "stored in the cloud, not downloaded, so VEQ didn't read it"},
      {"it's reached through a link, so VEQ didn't follow it", "", "it's reached through a link, so VEQ didn't follow it"},
      {"Reading it took too long", "", "Reading it took too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Unchecked(c.reason), (UncheckedReason{std::string(c.code), std::string(c.text)})) << c.reason;
}

}  // namespace
}  // namespace veq::safefile
