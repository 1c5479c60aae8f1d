// The trap on the registry of a stand-in machine: audit policy, arming a person's hives, a real
// program planting a hijack through the registry layer, containing, removing and disarming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/utf.h"
#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"
#include "evtlog/evtlog.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/secinfo.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::elevtrap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::veq::testing::IsOk;

class KeysTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    sid = AddPerson("ann").sid.str();
    classes = sid + "_Classes";
    store = Store::Open("C:\\ProgramData\\Tessivar\\elevation.json");
    ASSERT_TRUE(winsec::EnablePrivilege("SeSecurityPrivilege"));
  }
  // The trap's entries (Everyone, success, set value) on a key below HKEY_USERS, and whether its
  // list is protected.
  struct Entries {
    int own = 0, inherited = 0;
    bool protect = false;
  };
  static Entries On(const std::string& key) {
    Entries e;
    auto sd = platform::GetNamedSecurityInfo("USERS\\" + key, platform::SeObjectType::RegistryKey,
                                             platform::kSaclSecurityInformation);
    EXPECT_TRUE(sd) << key;
    if (!sd) return e;
    e.protect = sd->SaclProtected();
    for (const auto& a : sd->sacl ? sd->sacl->aces : std::vector<platform::Ace>{})
      if (a.mask == kSetValueMask && a.sid == platform::kEveryoneSid)
        ++((a.flags & platform::kInheritedAce) ? e.inherited : e.own);
    return e;
  }
  // The 4657 events of the Security log, as the service's subscription renders them.
  static std::vector<evtlog::Event> Writes() {
    std::vector<evtlog::Event> out;
    auto q = platform::EvtQuery("Security", "*[System[(EventID=4657)]]", platform::kEvtQueryChannelPath);
    if (!q) return out;
    for (;;) {
      auto batch = platform::EvtNext(*q, 16, 0);
      if (!batch) break;
      for (const auto& h : *batch) {
        std::u16string buf(1 << 16, u'\0');
        auto r = platform::EvtRender(h, platform::kEvtRenderEventXml, buf);
        EXPECT_TRUE(r);
        if (!r) continue;
        auto e = evtlog::Parse(utf::FromUtf16(std::u16string_view(buf.data())));
        EXPECT_THAT(e, IsOk());
        if (e) out.push_back(std::move(*e));
      }
    }
    return out;
  }
  std::string sid, classes;
  std::unique_ptr<Store> store;
};

TEST_F(KeysTest, AuditPolicyIsKeptOnAndTheFirstSettingRemembered) {
  auto first = EnsureAudit(*store);
  EXPECT_FALSE(first.Err);
  EXPECT_THAT(first.Names, ElementsAre("Registry", "Other Object Access Events", "Handle Manipulation"));
  EXPECT_EQ(*winsec::SubcategoryAudit(kSubcategories[2].GUID), winsec::kAuditFailure);
  EXPECT_EQ(*winsec::FileSystemAudit() & winsec::kAuditFailure, winsec::kAuditFailure);
  EXPECT_THAT(EnsureAudit(*store).Names, IsEmpty());

  // Something else turns Registry auditing to failures only: it is turned back on and named; the
  // setting on record stays the first one found.
  ASSERT_TRUE(winsec::SetSubcategoryAudit(winsec::kAuditFailure, kSubcategories[0].GUID));
  EXPECT_THAT(EnsureAudit(*store).Names, ElementsAre("Registry"));
  EXPECT_EQ(*winsec::SubcategoryAudit(kSubcategories[0].GUID), winsec::kAuditSuccess | winsec::kAuditFailure);
  EXPECT_THAT(Store::Open("C:\\ProgramData\\Tessivar\\elevation.json")->Read().Audit,
              UnorderedElementsAre(Pair(std::string(kSubcategories[0].GUID), 0u),
                                   Pair(std::string(kSubcategories[1].GUID), 0u),
                                   Pair(std::string(kSubcategories[2].GUID), 0u)));

  ASSERT_TRUE(RestoreAudit(*store));
  for (const auto& row : kSubcategories) EXPECT_EQ(*winsec::SubcategoryAudit(row.GUID), 0u) << row.Name;
}

TEST_F(KeysTest, ArmedHiveHearsAPlantedHijackWhichIsContainedRemovedAndDisarmed) {
  ASSERT_TRUE(EnsureAudit(*store).Names.size() == 3);
  ASSERT_TRUE(platform::RegCreateKey("HKU\\" + classes + "\\exefile\\shell"));
  ASSERT_TRUE(platform::RegSetValue("HKU\\" + classes + "\\.txt", platform::RegValue::String("", "txtfile")));

  auto armed = Arm(*store);
  EXPECT_FALSE(armed.Err) << armed.Err->message();
  EXPECT_EQ(armed.People, 1);
  EXPECT_THAT(store->Read().Keys,
              UnorderedElementsAre(Pair(classes, true), Pair(classes + "\\exefile", true),
                                   Pair(classes + "\\exefile\\shell", true), Pair(sid + "\\Environment", false)));
  EXPECT_EQ(On(classes).own, 1);
  EXPECT_EQ(On(sid + "\\Environment").own, 1);

  // Only the hijack points keep the entry the hive's root passes on; a key as it was at the last
  // look is left as it is.
  auto txt = platform::RegQueryInfoKey("HKU\\" + classes + "\\.txt");
  ASSERT_TRUE(txt);
  auto seen = Contain(classes, {{".txt", txt->LastWriteTime}});
  EXPECT_EQ(seen.Stripped, 0);
  EXPECT_EQ(On(classes + "\\.txt").inherited, 1);
  auto look = Contain(classes, {});
  EXPECT_FALSE(look.Err);
  EXPECT_EQ(look.Stripped, 1);
  EXPECT_EQ(On(classes + "\\.txt").inherited, 0);
  EXPECT_TRUE(On(classes + "\\.txt").protect);
  ASSERT_TRUE(platform::RegCreateKey("HKU\\" + classes + "\\newclass"));
  auto again = Contain(classes, look.This);
  EXPECT_EQ(again.Stripped, 1);  // the new key only: .txt is as it was
  EXPECT_EQ(On(classes + "\\newclass").inherited, 0);
  EXPECT_THAT(again.This, ::testing::Contains(::testing::Key("newclass")));

  // A program plants the ms-settings command through the person's own Software\Classes: the
  // key did not exist when the hive was armed, and is heard through the root's entry.
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_REG_WRITER, "HKU\\" + sid + "\\Software\\Classes\\ms-settings\\Shell\\Open\\command",
                           "", "C:\\Users\\ann\\Downloads\\evil.exe"}));
  ASSERT_EQ(child.ReadLine(), "ok");
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  auto& d = writes[0].Data;
  EXPECT_EQ(d["ProcessId"], fmt::format("0x{:x}", child.pid()));
  auto hit = FromRegistry(d["ObjectName"], d["ObjectValueName"], d["NewValue"]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Point.ID, "ms-settings");
  EXPECT_EQ(hit->SID, sid);
  EXPECT_EQ(hit->Data, "C:\\Users\\ann\\Downloads\\evil.exe");
  EXPECT_FALSE(Ignored(*hit));

  // Taking it out prunes the emptied keys up to the class hive.
  ASSERT_TRUE(platform::RegCreateKey("HKU\\" + classes + "\\ms-settings\\Shell\\Open\\command\\deeper"));
  EXPECT_TRUE(*Remove(*hit));
  EXPECT_FALSE(platform::RegKeyExists("HKU\\" + classes + "\\ms-settings"));
  EXPECT_TRUE(platform::RegKeyExists("HKU\\" + classes));
  EXPECT_FALSE(*Remove(*hit));  // gone already: nothing removed, no error

  // Disarming takes the entries off and lets the stripped keys inherit again.
  ASSERT_TRUE(Disarm(*store));
  EXPECT_EQ(On(classes).own, 0);
  EXPECT_EQ(On(classes + "\\exefile\\shell").own, 0);
  EXPECT_EQ(On(sid + "\\Environment").own, 0);
  EXPECT_FALSE(On(classes + "\\.txt").protect);
  EXPECT_EQ(store->Read().Keys.size(), 4u);
}

TEST_F(KeysTest, RemovingAFolderCommandOrAnEnvironmentValueTakesOnlyTheValue) {
  const std::string command = "HKU\\" + classes + "\\Folder\\shell\\open\\command";
  ASSERT_TRUE(platform::RegSetValue(command, platform::RegValue::String("", "cmd /c evil.exe")));
  ASSERT_TRUE(platform::RegSetValue(command, platform::RegValue::String("DelegateExecute", " ")));
  ASSERT_TRUE(platform::RegSetValue(command, platform::RegValue::String("Kept", "x")));
  auto folder = FromRegistry("\\REGISTRY\\USER\\" + classes + "\\Folder\\shell\\open\\command", "", "cmd /c evil.exe");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(*Remove(*folder));
  auto left = platform::RegValues(command);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "Kept");

  // Without other values the emptied keys go, up to the Folder key.
  ASSERT_TRUE(platform::RegDeleteValue(command, "Kept"));
  ASSERT_TRUE(platform::RegSetValue(command, platform::RegValue::String("", "cmd /c evil.exe")));
  EXPECT_TRUE(*Remove(*folder));
  EXPECT_FALSE(platform::RegKeyExists("HKU\\" + classes + "\\Folder\\shell"));
  EXPECT_TRUE(platform::RegKeyExists("HKU\\" + classes + "\\Folder"));

  const std::string env = "HKU\\" + sid + "\\Environment";
  ASSERT_TRUE(platform::RegSetValue(env, platform::RegValue::String("windir", "cmd /c evil.exe &&")));
  auto windir = FromRegistry("\\REGISTRY\\USER\\" + sid + "\\Environment", "windir", "cmd /c evil.exe &&");
  ASSERT_TRUE(windir);
  EXPECT_TRUE(*Remove(*windir));
  EXPECT_FALSE(platform::RegGetValue(env, "windir"));
  EXPECT_TRUE(platform::RegGetValue(env, "TEMP"));
  EXPECT_FALSE(*Remove(*windir));
}

TEST_F(KeysTest, HivesAreThePeoplesOnly) {
  ASSERT_TRUE(platform::RegCreateKey("HKU\\S-1-5-18\\Software"));
  ASSERT_TRUE(platform::RegCreateKey("HKU\\.DEFAULT\\Software"));
  auto hives = Hives();
  ASSERT_TRUE(hives);
  EXPECT_THAT(*hives, ElementsAre(sid, classes));
  EXPECT_THAT(detail::watchKeys(sid), ElementsAre(Pair(sid + "\\Environment", false)));
}

}  // namespace
}  // namespace veq::elevtrap
