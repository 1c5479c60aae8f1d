/*
 * Exercises the registry model through its public calls, on a machine root that the fixture
 * prepares with one person whose SID names a hive under HKU. The cases write by one path and read
 * by another, so that the Software\Classes link and the separate _Classes hive must agree on
 * names, contents and deletions. Others look at descriptors left open, at last-write times and at
 * the audit records that value writes leave in the Security channel. Steps within a case build on
 * each other: a key made early is the baseline that later assertions compare with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/audit.h"
#include "platform/linux/eventlog_store.h"
#include "platform/privilege.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class RegistryModelTest : public testing::MachineRootFixture {
 protected:
  // The base fixture is set up first, as AddPerson adds to the machine it prepares.
  void SetUp() override {
    MachineRootFixture::SetUp();
    sid = AddPerson("ann").sid.str();
  }
  std::string sid;
};

TEST_F(RegistryModelTest, ClassHiveIsListedAndReachedThroughThePersonsHive) {
  auto hives = RegSubkeys("HKU");
  ASSERT_TRUE(hives);
  EXPECT_NE(std::find(hives->begin(), hives->end(), sid), hives->end());
  EXPECT_NE(std::find(hives->begin(), hives->end(), sid + "_Classes"), hives->end());

  ASSERT_TRUE(RegSetValue("HKU\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command",
                          RegValue::String("", "evil.exe")));
  // Read back through the other hive name and in other letter case, so this covers both the link
  // and case-insensitive lookup.
  EXPECT_EQ(*RegGetString("HKU\\" + sid + "_Classes\\MS-SETTINGS\\shell\\open\\command", ""), "evil.exe");
  EXPECT_EQ(*RegSubkeys("HKU\\" + sid + "_Classes"), std::vector<std::string>{"ms-settings"});
  auto software = RegSubkeys("HKU\\" + sid + "\\Software");
  ASSERT_TRUE(software);
  // The link must show up once among the subkeys of Software, neither missing nor doubled by the
  // separate hive behind it.
  EXPECT_EQ(std::count(software->begin(), software->end(), "Classes"), 1);
  // A hive written only through the link has the Software key that holds it.
  ASSERT_TRUE(RegCreateKey("HKU\\S-1-5-21-9-9-9-1\\Software\\Classes\\x"));
  EXPECT_TRUE(RegKeyExists("HKU\\S-1-5-21-9-9-9-1\\Software"));
  EXPECT_TRUE(RegKeyExists("HKU\\S-1-5-21-9-9-9-1_Classes\\x"));
  ASSERT_TRUE(RegDeleteTree("HKU\\" + sid + "_Classes\\ms-settings"));
  EXPECT_FALSE(RegKeyExists("HKU\\" + sid + "\\Software\\Classes\\ms-settings"));
}

// A hive this process wrote keeps no earlier version of its file open: a removed file held open
// keeps its room on the disk (a nearly full disk's room would come back at some later read).
TEST_F(RegistryModelTest, AWriteKeepsNoReplacedHiveFileOpen) {
  const std::string key = "HKU\\" + sid + "\\Software\\Vendor";
  ASSERT_TRUE(RegSetValue(key, RegValue::String("a", "1")));
  ASSERT_TRUE(RegGetString(key, "a"));  // read: cached, its file held open
  ASSERT_TRUE(RegSetValue(key, RegValue::String("a", "2")));
  std::vector<std::string> held;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can vanish between the listing and this read, such as the one the iteration
    // itself uses. The error code overload then gives an empty path, which matches nothing.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Linux appends " (deleted)" to the link target of a descriptor whose file has been unlinked
    // or replaced by a rename.
    if (target.find("/registry/") != std::string::npos && target.ends_with(" (deleted)")) held.push_back(target);
  }
  // The streamed part is evaluated on failure alone, when held has a first element.
  EXPECT_TRUE(held.empty()) << held.front();
  EXPECT_EQ(*RegGetString(key, "a"), "2");
}

TEST_F(RegistryModelTest, KeysKeepTheirLastWriteTime) {
  const std::string top = "HKU\\" + sid + "_Classes";
  ASSERT_TRUE(RegCreateKey(top + "\\.txt\\ShellNew"));
  ASSERT_TRUE(RegCreateKey(top + "\\exefile"));
  auto times = [&] {
    std::map<std::string, std::int64_t> m;
    auto keys = RegEnumKeys(top);
    EXPECT_TRUE(keys);
    // A failed listing is reported by the EXPECT above and then read as an empty map, so the
    // lambda never dereferences an error.
    for (const auto& k : keys ? *keys : std::vector<RegSubkey>{}) m[k.Name] = k.LastWriteTime;
    return m;
  };
  auto before = times();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_GT(before[".txt"], 0);

  // A value of a key and a direct subkey move its time; deeper changes and security do not.
  ASSERT_TRUE(RegSetValue(top + "\\exefile", RegValue::String("x", "y")));
  // Deeper is a direct subkey of ShellNew but two levels below .txt, so the time of .txt must stay
  // as it was.
  ASSERT_TRUE(RegCreateKey(top + "\\.txt\\ShellNew\\Deeper"));
  ASSERT_TRUE(RegSetSecurity(top + "\\.txt", "S:"));
  auto after = times();
  EXPECT_GT(after["exefile"], before["exefile"]);
  EXPECT_EQ(after[".txt"], before[".txt"]);
  // ShellNew is a direct subkey of .txt, so removing it does move the time of .txt.
  ASSERT_TRUE(RegDeleteTree(top + "\\.txt\\ShellNew"));
  EXPECT_GT(times()[".txt"], before[".txt"]);

  auto info = RegQueryInfoKey(top + "\\exefile");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->SubKeys, 0u);
  EXPECT_EQ(info->Values, 1u);
  EXPECT_EQ(info->LastWriteTime, after["exefile"]);
  EXPECT_THAT(RegQueryInfoKey(top + "\\nope"), HasCode(codes::kFileNotFound));
}

// Audited value writes leave 4657 records, written by the writer.
class RegistryAuditTest : public RegistryModelTest {
 protected:
  void SetUp() override {
    RegistryModelTest::SetUp();
    // Both the call and the value it returns are checked. The privilege is needed for the audit
    // rules (the S: part) that the tests set.
    ASSERT_TRUE(*AdjustTokenPrivilege(*LookupPrivilegeValue("SeSecurityPrivilege")));
  }
  static std::vector<std::map<std::string, std::string>> Records() {
    std::vector<std::map<std::string, std::string>> out;
    auto r = linux_impl::ChannelReader::Open("Security");
    EXPECT_THAT(r, IsOk());
    if (!r) return out;
    auto q = linux_impl::EventQuery::Compile("*[System[(EventID=4657)]]");
    auto got = r->Next(*q, 100);
    // An empty channel comes back as the error kNoMoreItems, not as an empty list, so it is
    // accepted here as no records.
    if (!got) {
      EXPECT_THAT(got, HasCode(codes::kNoMoreItems));
      return out;
    }
    for (const auto& e : *got) {
      std::map<std::string, std::string> m;
      for (const auto& d : e.Record.Data) m[d.Name] = d.Value;
      out.push_back(std::move(m));
    }
    return out;
  }
};

TEST_F(RegistryAuditTest, AuditedWritesAreRecordedWithTheWriter) {
  const std::string hive = "HKU\\" + sid + "_Classes";
  // An audit entry for successful access by Everyone, which CI lets subkeys inherit. The command
  // key created later gets its auditing this way.
  ASSERT_TRUE(RegSetSecurity(hive, "S:(AU;CISA;0x2;;;WD)"));
  ASSERT_TRUE(RegCreateKey(hive + "\\.txt"));
  ASSERT_TRUE(RegSetSecurity(hive + "\\.txt", "S:P"));  // a key that keeps nothing of its parent

  // Registry auditing off: nothing is recorded.
  ASSERT_TRUE(RegSetValue(hive + "\\ms-settings\\Shell\\Open\\command", RegValue::String("", "a.exe")));
  EXPECT_TRUE(Records().empty());

  ASSERT_TRUE(AuditSetSystemPolicy("{0CCE921E-69AE-11D9-BED3-505054503030}", kPolicyAuditEventSuccess));
  // Written through the link under Software\Classes, while the record is expected to name the key
  // by its _Classes hive.
  ASSERT_TRUE(RegSetValue("HKU\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command",
                          RegValue::String("", "b.exe")));
  ASSERT_TRUE(RegSetValue(hive + "\\ms-settings\\Shell\\Open\\command", RegValue::String("DelegateExecute", "")));
  // The name is given in lower case on purpose: the record must show the spelling the value was
  // stored with.
  ASSERT_TRUE(RegDeleteValue(hive + "\\ms-settings\\Shell\\Open\\command", "delegateexecute"));
  ASSERT_TRUE(RegSetValue(hive + "\\.txt", RegValue::String("", "txtfile")));  // not audited
  ASSERT_TRUE(RegSetValue(hive, RegValue::Dword("n", 1)));  // the hive root's own entry applies to it

  auto recs = Records();
  // Five changes follow the policy switch and one is on the unaudited .txt key, which leaves four:
  // the b.exe write, DelegateExecute set, DelegateExecute deleted, and n on the hive root.
  ASSERT_EQ(recs.size(), 4u);
  const std::string object = "\\REGISTRY\\USER\\" + sid + "_Classes\\ms-settings\\Shell\\Open\\command";
  EXPECT_EQ(recs[0]["ObjectName"], object);
  EXPECT_EQ(recs[0]["ObjectValueName"], "");
  EXPECT_EQ(recs[0]["OperationType"], "%%1905");  // a.exe was there
  EXPECT_EQ(recs[0]["OldValue"], "a.exe");
  EXPECT_EQ(recs[0]["NewValue"], "b.exe");
  EXPECT_EQ(recs[0]["ProcessId"], fmt::format("0x{:x}", getpid()));
  EXPECT_FALSE(recs[0]["ProcessName"].empty());
  EXPECT_EQ(recs[1]["OperationType"], "%%1904");
  EXPECT_EQ(recs[2]["OperationType"], "%%1906");
  EXPECT_EQ(recs[2]["ObjectValueName"], "DelegateExecute");  // as stored
  EXPECT_EQ(recs[3]["ObjectName"], "\\REGISTRY\\USER\\" + sid + "_Classes");
}

}  // namespace
}  // namespace veq::platform
