// Defender's preferences through the class's methods, on a stand-in machine's model of Defender.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/utf.h"
#include "defblind/defblind.h"
#include "evtlog/evtlog.h"
#include "platform/eventlog.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::defblind {
namespace {

using namespace std::chrono_literals;

// Defender's log, rendered as its subscribers read it.
std::vector<std::string> defenderLog() {
  std::vector<std::string> out;
  auto q = platform::EvtQuery("Microsoft-Windows-Windows Defender/Operational", "*", platform::kEvtQueryChannelPath);
  // A failed query gives an empty list, so a test sees it as missing records.
  if (!q) return out;
  for (;;) {
    auto batch = platform::EvtNext(*q, 16, 0);
    if (!batch || batch->empty()) break;
    for (const auto& h : *batch) {
      // Zero-filled, so the view made from buf.data() stops at the first zero after the rendered
      // text.
      std::u16string buf(1 << 16, u'\0');
      if (platform::EvtRender(h, platform::kEvtRenderEventXml, buf))
        out.push_back(utf::FromUtf16(std::u16string_view(buf.data())));
    }
  }
  return out;
}

class Preferences : public testing::MachineRootFixture {
 protected:
  void TearDown() override {
    (void)platform::SetWmiFaultsForTests({});
    MachineRootFixture::TearDown();
  }
};

TEST_F(Preferences, ChangesLeaveDefendersRecordsAndUndoPutsThemBack) {
  struct Step {
    std::vector<std::string> args;  // method, parameter, value
    const char* key;                // of the change its record reads as; "" = none
    bool blocked = false;
  };
  // The order matters: each step works on what the steps before it left, and the last one repeats
  // the third, so it finds the switch already set.
  const Step steps[] = {
      {{"Add", "ExclusionPath", "C:\\Tools"}, "exclusion paths c:\\tools"},
      {{"Add", "ExclusionExtension", "exe"}, "exclusion extensions exe"},
      {{"Set", "DisableRealtimeMonitoring", "true"}, "protection disablerealtimemonitoring"},
      {{"Set", "MAPSReporting", "#0"}, "protection spynetreporting"},
      {{"Set", "DisableRealtimeMonitoring", "true"}, ""},  // no change, no record
  };
  for (const auto& s : steps) {
    // Only the growth of the log is checked, since the records of earlier steps are still in it.
    auto before = defenderLog().size();
    testing::ChildProcess child;
    std::vector<std::string> argv{VEQ_MP_CALLER};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    ASSERT_TRUE(child.Start(argv));
    ASSERT_EQ(child.ReadLine(), "ok") << s.args[1];
    auto log = defenderLog();
    if (std::string(s.key).empty()) {
      EXPECT_EQ(log.size(), before) << s.args[1];
      continue;
    }
    ASSERT_EQ(log.size(), before + 1) << s.args[1];
    auto c = ParseDefender(log.back());
    ASSERT_EQ(c.size(), 1u) << log.back();
    EXPECT_EQ(c[0].Key, s.key);
  }
  auto p = platform::DefenderPreferencesForTests();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ExclusionPath, std::vector<std::string>{"C:\\Tools"});
  EXPECT_EQ(p->MAPSReporting, 0);

  // These are the calls the watcher's undo makes: Remove for an exclusion, protectionOn for a
  // switch. The extension exe is left on its list.
  ASSERT_TRUE(mpCall("Remove", {{"ExclusionPath", mpValue{{"C:\\Tools"}, {}, {}}}}));
  ASSERT_TRUE(protectionOn("DisableRealtimeMonitoring"));
  ASSERT_TRUE(protectionOn("spynetreporting"));
  p = platform::DefenderPreferencesForTests();
  EXPECT_TRUE(p->ExclusionPath.empty());
  EXPECT_TRUE(p->Disabled.empty());
  EXPECT_EQ(p->MAPSReporting, 2);

  // Tamper Protection keeps the switch on and says so in a 5013.
  p->TamperProtection = true;
  // The flag was changed in p alone, so it has to be written back before the child process makes
  // its call.
  ASSERT_TRUE(platform::SetDefenderPreferencesForTests(*p));
  testing::ChildProcess child;
  ASSERT_TRUE(child.Start({VEQ_MP_CALLER, "Set", "DisableRealtimeMonitoring", "true"}));
  ASSERT_EQ(child.ReadLine(), "ok");
  auto c = ParseDefender(defenderLog().back());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].Blocked);
  // The caller was told ok, so the refusal shows only in the record and in the unchanged
  // preferences.
  EXPECT_TRUE(platform::DefenderPreferencesForTests()->Disabled.empty());
}

TEST_F(Preferences, FailuresAreSaidInWords) {
  struct Case {
    platform::WmiFaults faults;
    const char* want;
  };
  // Each case leaves mpCall by a different way out: before the method runs, after it has returned
  // a value, and in the wait for the job. The hanging call is still stuck when the loop ends.
  const Case cases[] = {
      {{.NoInParameters = true}, "MSFT_MpPreference.Set takes no parameters"},
      {{.ReturnValue = 5}, "MSFT_MpPreference.Set returned 5"},
      {{.Hang = true}, "MSFT_MpPreference.Set: Defender's settings didn't answer within 1 s"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::SetWmiFaultsForTests(c.faults));
    // A call that waits on past its limit is let go from here: it then fails the test, not hangs it.
    std::promise<void> returned;
    // The thread is joined at the end of each round. Its 15 s leave ample room past the 1 s limit
    // given to mpCall.
    std::jthread unhang([back = returned.get_future()] {
      if (back.wait_for(15s) == std::future_status::timeout) (void)platform::SetWmiFaultsForTests({});
    });
    auto st = mpCall("Set", {{"DisableRealtimeMonitoring", mpValue{{}, false, {}}}}, 1s);
    // Set before the checks: an ASSERT that leaves the function would otherwise have to wait for
    // the thread's 15 s to run out.
    returned.set_value();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  ASSERT_TRUE(platform::SetWmiFaultsForTests({}));  // lets the hung call end
  // The lookup of the method fails before anything is called, and the code comes back through hr()
  // with the prefix mpCallOnThread gives it.
  auto st = mpCall("Nope", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "GetMethod(Nope): 0x80041002");
}

}  // namespace
}  // namespace veq::defblind
