/*
 * Checks the service controller against the platform's service manager model, with a helper
 * program registered as the service where a test needs a live process. The fixture sets up and
 * inspects the service through platform calls, the tests call the controller, and the outcome is
 * read from return values, the stored registration and the log that the helper program writes.
 * That log links process and test, so a test waits for a line in it before relying on what the
 * process has done. The two command-line functions need no service and are checked by plain tables
 * at the end.
 */
#include "svcctl/svcctl.h"

#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "paths/paths.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/scm.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/services.h"

namespace veq::svcctl {
namespace {

namespace pf = veq::platform;
using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class SvcctlTest : public veq::testing::MachineRootFixture {
 protected:
  // gtest runs this after a failed ASSERT too, so a person's token left in place by an early
  // return is lifted here first and the kill runs without it. The processes are ended before the
  // base fixture takes its turn, since their log lies under its root.
  void TearDown() override {
    pf::OverrideCurrentTokenForTests(std::nullopt);
    veq::testing::KillServiceProcesses();
    MachineRootFixture::TearDown();
  }

  // Registers the test service program as the service, in one of its modes ("run", "report N").
  void Register(const std::string& mode) {
    // A failed ASSERT in here leaves this helper but not the test that called it, which goes on
    // without a registration.
    auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
    ASSERT_TRUE(scm);
    pf::ServiceConfig c;
    c.binaryPathName = "\"" + pf::WinPathOf(VEQ_SCM_SERVICE) + "\" " + mode + " \"" + pf::WinPathOf(log()) + "\"";
    auto svc = pf::CreateService(*scm, kServiceName, c, pf::kServiceAllAccess);
    ASSERT_THAT(svc, IsOk());
  }
  std::string log() const { return root() + "/service-test.log"; }
  // A log that does not exist yet reads as an empty string, so a caller can poll it before the
  // service has written anything.
  std::string Log() const {
    std::ifstream in(log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits for the helper's own "running" line as well as for Start to succeed, so that a test
  // which searches the log finds the process past its start.
  void StartRunning() {
    Register("run");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(WaitFor([&] { return Log().find("running") != std::string::npos; }));
  }
  // ASSERT can't be used in a function that returns a value, so a service that won't open is
  // recorded by EXPECT and an empty config is returned.
  pf::ServiceConfig Config() {
    auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
    auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
    EXPECT_TRUE(svc);
    return svc ? *pf::QueryServiceConfig(*svc) : pf::ServiceConfig{};
  }
  // Opens the service with full access, so the rules in force must still grant that. Rules that
  // shut the caller out can be set by this helper but not replaced by it afterwards.
  void SetRules(const std::string& sddl) {
    auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
    auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
    ASSERT_TRUE(svc);
    auto sd = pf::ParseSddl(sddl);
    ASSERT_THAT(sd, IsOk());
    ASSERT_TRUE(pf::SetServiceObjectSecurity(*svc, pf::kDaclSecurityInformation, *sd));
  }
};

TEST_F(SvcctlTest, StatusWords) {
  struct Case {
    std::string name;
    std::string mode;  // "" = not installed, "-" = installed, never started
    std::string want;
  };
  // The number after "report" is the state the helper tells the manager: 2 reads as "starting", 3
  // as "stopping". State 7 has no word of its own and gives "unknown" with no error, because the
  // query itself worked.
  const Case cases[] = {
      {"missing", "", "not installed"}, {"never started", "-", "stopped"},
      {"running", "run", "running"},    {"start pending", "report 2", "starting"},
      {"stop pending", "report 3", "stopping"}, {"paused", "report 7", "unknown"},
  };
  // Each case cleans up for the next: the process is ended before its log is removed, and the
  // registration goes last. A leftover log would satisfy the next case's wait before its service
  // had reported anything.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.mode.empty()) Register(c.mode == "-" ? "run" : c.mode);
    if (!c.mode.empty() && c.mode != "-") {
      auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
      auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
      ASSERT_TRUE(svc);
      ASSERT_TRUE(pf::StartService(*svc));
      ASSERT_TRUE(WaitFor([&] { return Log().find("reported") != std::string::npos || Log().find("running") != std::string::npos; }));
    }
    auto s = Status();
    EXPECT_EQ(s.state, c.want);
    EXPECT_FALSE(s.err.has_value());
    veq::testing::KillServiceProcesses();
    (void)std::remove(log().c_str());  // the next case's service writes a fresh one
    if (!c.mode.empty()) {
      ASSERT_TRUE(Delete());
    }
  }
}

TEST_F(SvcctlTest, APersonSeesTheStateButCannotStopTheService) {
  StartRunning();
  pf::ModelAccount alex = AddPerson("alex", 1000, false);
  // From here the controller's calls run as this person. The override must be lifted again before
  // the last checks, which look at the service with the test's usual token.
  pf::OverrideCurrentTokenForTests(pf::TokenOfUid(alex.uid));
  EXPECT_EQ(Status().state, "running");
  auto st = Stop();
  ASSERT_THAT(st, HasCode(codes::kAccessDenied));
  EXPECT_EQ(st.error().message(), "access is denied");  // the manager's own refusal, as it said it
  EXPECT_FALSE(Send(kReload));
  pf::OverrideCurrentTokenForTests(std::nullopt);
  EXPECT_EQ(Status().state, "running");
  // No "control" line means that neither the refused stop nor the refused signal got as far as the
  // process.
  EXPECT_EQ(Log().find("control"), std::string::npos) << Log();
}

TEST_F(SvcctlTest, StartOfARunningServiceStartsNothing) {
  StartRunning();
  auto before = pf::OpenSCManager(pf::kScManagerConnect);
  // Opens the service anew on each call and returns the process id now on record. An unchanged id
  // after the second Start shows that no other process was launched.
  auto pidOf = [&] {
    auto svc = pf::OpenService(*before, kServiceName, pf::kServiceQueryStatus);
    return pf::QueryServiceStatus(*svc)->processId;
  };
  std::uint32_t pid = pidOf();
  ASSERT_TRUE(Start());
  EXPECT_EQ(pidOf(), pid);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(Status().state, "stopped");
  EXPECT_TRUE(Stop());  // already stopped
  ASSERT_TRUE(Delete());
  EXPECT_TRUE(Stop());  // not installed
  EXPECT_TRUE(Delete());
}

// The limit named is the one waited: the controller's own, or longer when the first look found the
// manager's own report of the start (a wait hint of 2 s) before the service's.
TEST_F(SvcctlTest, AStuckStartNamesItsLimitAndTheLog) {
  // This mode stays at start pending, so the wait can end only by running out of time.
  Register("report 2");
  Options o;
  o.startLimit = std::chrono::milliseconds(1500);
  auto st = Start(o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::MatchesRegex("service did not reach the expected state within (1\\.5s|2\\.[0-9]+s) "
                                      "\\(see C:\\\\ProgramData\\\\Tessivar\\\\service\\.log\\)"));
}

// A start that takes longer than the limit but within what the service said it needs is waited for.
TEST_F(SvcctlTest, AStartWithinTheServicesOwnWaitHintIsWaitedFor) {
  Register("slow 1500");
  Options o;
  // The controller's own limit is far shorter than this start, so success depends on Start
  // stretching its wait to the hint the service gave.
  o.startLimit = std::chrono::milliseconds(300);
  auto st = Start(o);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(Status().state, "running");
}

// A service that ends before it reports running fails its start at once, well inside the limit.
TEST_F(SvcctlTest, AServiceThatEndsWhileStartingFailsTheStartAtOnce) {
  Register("quit");
  Options o;
  // The limit is 60 s and the check below allows 30 s: a Start that merely sat out its limit would
  // fail the check, while a slow machine still has plenty of room.
  o.startLimit = std::chrono::seconds(60);
  const auto began = std::chrono::steady_clock::now();
  auto st = Start(o);
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(st.error().message(),
            "the service stopped while it was starting (exit code 1067; see C:\\ProgramData\\Tessivar\\service.log)");
  EXPECT_EQ(Status().state, "stopped");
}

TEST_F(SvcctlTest, SignalsSendTheirCodes) {
  StartRunning();
  // The signals run from 0 to 2, so 3 is the first value past them.
  auto bad = Send(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown signal 3");
  for (Signal s : {kReload, kTestPending, kHoldsChanged}) ASSERT_TRUE(Send(s)) << s;
  // Code 129 is sent last, so once it is in the log the two before it are there as well, and the
  // search for "control" below is sure to find something.
  ASSERT_TRUE(WaitFor([&] { return Log().find("control 129") != std::string::npos; }));
  // Signal 3 sent nothing: the first control the service saw was the reload.
  std::string log = Log();
  // Compares everything from the first control to the end of the log, so an extra, missing or
  // reordered code fails the test.
  EXPECT_EQ(log.substr(log.find("control")), "control 6\ncontrol 128\ncontrol 129\n");
}

TEST_F(SvcctlTest, InstallOrUpdateWritesTheRegistration) {
  struct Case {
    std::string name;
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"blank in the path", "C:\\Program Files\\Tessivar\\tevsvc.exe",
       "\"C:\\Program Files\\Tessivar\\tevsvc.exe\" service run"},
      {"no blank", "C:\\VEQ\\tevsvc.exe", "C:\\VEQ\\tevsvc.exe service run"},
  };
  // Deleting at the end of each round makes every case go through the creation of a registration.
  // The update of an existing one is checked after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InstallOrUpdate(c.program));
    auto cfg = Config();
    EXPECT_EQ(cfg.binaryPathName, c.want);
    EXPECT_EQ(cfg.startType, pf::kServiceAutoStart);
    EXPECT_EQ(cfg.errorControl, pf::kServiceErrorIgnore);
    EXPECT_EQ(cfg.displayName, "Tessivar");
    // Program gives back the bare path whether or not the registration had to quote it.
    auto prog = Program();
    ASSERT_TRUE(prog);
    EXPECT_EQ(*prog, c.program);
    ASSERT_TRUE(Delete());
  }

  // An existing registration for another program, run under another account.
  ASSERT_TRUE(InstallOrUpdate("C:\\Old\\tevsvc.exe"));
  auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
  auto cfg = Config();
  // Two settings are altered behind the controller's back to tell apart what an update keeps and
  // what it resets: the account must survive, while the start type must return to automatic.
  cfg.serviceStartName = "NT AUTHORITY\\LocalService";
  cfg.startType = pf::kServiceDemandStart;
  ASSERT_TRUE(pf::ChangeServiceConfig(*svc, cfg));
  ASSERT_TRUE(InstallOrUpdate("C:\\New\\tevsvc.exe"));
  cfg = Config();
  // An update writes the path in quotes even without a blank in it, unlike the creation above,
  // which leaves C:\VEQ\tevsvc.exe bare.
  EXPECT_EQ(cfg.binaryPathName, "\"C:\\New\\tevsvc.exe\" service run");
  EXPECT_EQ(cfg.serviceStartName, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(cfg.startType, pf::kServiceAutoStart);
  pf::FailureActions want{3600, {{1, 2000}, {1, 5000}, {1, 30000}}};
  // Compared as a whole, so the reset period and the order of the three actions count too.
  EXPECT_EQ(*pf::QueryServiceFailureActions(*svc), want);
  EXPECT_EQ(*pf::QueryServiceDescription(*svc), kDescription);
}

TEST_F(SvcctlTest, HardenChangesOnlyWhatDiffers) {
  struct Case {
    std::string name;
    std::string rules;
    std::string description;
    bool changed;
  };
  // Drops the leading "D:" so that the same entries can be put behind other list flags, as in
  // "D:P" and "D:AI".
  const std::string same = std::string(kSddl).substr(2);
  // The rules must be compared by meaning and not as text. In the hex case the first entry's
  // letters CC to CR add up to 0x1ff, and RC (0x20000) and WD (0x40000) make it 0x601ff, the same
  // rights as in kSddl, so nothing is rewritten. The last case has matching rules and shows that
  // the description alone also counts as a change.
  const Case cases[] = {
      {"default rules", std::string(pf::kDefaultServiceSddl), std::string(kDescription), true},
      {"same list, protected", "D:P" + same, std::string(kDescription), false},
      {"same list, auto-inherited", "D:AI" + same, std::string(kDescription), false},
      {"same list, rights in hex",
       "D:(A;;0x601ff;;;SY)(A;;0xf01ff;;;BA)(A;;0x2008d;;;IU)(A;;0x2008d;;;SU)", std::string(kDescription), false},
      {"same list, other description", std::string(kSddl), "old words", true},
  };
  ASSERT_TRUE(InstallOrUpdate("C:\\VEQ\\tevsvc.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and description are both set in every round, so no case depends on what the one before
    // left.
    SetRules(c.rules);
    {
      auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
      auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
      ASSERT_TRUE(pf::ChangeServiceDescription(*svc, c.description));
    }
    auto h = Harden();
    ASSERT_FALSE(h.err.has_value()) << h.err->message();
    EXPECT_EQ(h.changed, c.changed);
    EXPECT_FALSE(Harden().changed);  // nothing left to do
  }
}

TEST_F(SvcctlTest, HardenTakesOwnershipWhenTheRulesShutItOut) {
  ASSERT_TRUE(InstallOrUpdate("C:\\VEQ\\tevsvc.exe"));
  {
    auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
    auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceAllAccess);
    ASSERT_TRUE(svc);
    // The owner is changed before the rules, because the rules set next grant neither
    // administrators nor the system account the right to change it.
    pf::SecurityDescriptor owner;
    owner.owner = pf::kLocalServiceSid;
    ASSERT_TRUE(pf::SetServiceObjectSecurity(*svc, pf::kOwnerSecurityInformation, owner));
  }
  // Nobody but the owner may change the rules now; the system account may still read them.
  SetRules("D:(A;;CCDCLCRC;;;SY)(A;;CCDCLCRC;;;BA)(A;;CCLC;;;IU)");

  auto h = Harden();
  ASSERT_FALSE(h.err.has_value()) << h.err->message();
  EXPECT_TRUE(h.changed);
  EXPECT_FALSE(Harden().changed);
  auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
  auto svc = pf::OpenService(*scm, kServiceName, pf::kServiceReadControl);
  ASSERT_TRUE(svc);
  // Ownership stays with the account that ran Harden; it is not handed back to the former owner.
  EXPECT_EQ(pf::QueryServiceObjectSecurity(*svc, pf::kOwnerSecurityInformation)->owner, pf::CurrentToken().userSid);
}

TEST_F(SvcctlTest, HardenOfAMissingServiceKeepsTheCode) {
  auto h = Harden();
  ASSERT_TRUE(h.err.has_value());
  // The error is matched by its code, so the wording around it may change without breaking callers
  // that test for a missing service.
  EXPECT_TRUE(Is(*h.err, pf::kErrorServiceDoesNotExist)) << h.err->message();
  EXPECT_FALSE(h.changed);
}

// What the command prints and the log keeps says which step failed; the code survives for callers.
TEST_F(SvcctlTest, AFailureNamesTheStepItStoppedAt) {
  // Drops the path and keeps the error, so that Program fits the same table as the functions that
  // return a plain status.
  auto program = []() -> veq::Status {
    auto p = Program();
    if (!p) return Fail(p.error());
    return {};
  };
  struct Case {
    std::string name;
    std::function<veq::Status()> run;
    bool disabled;  // registered, but may not start; else not registered at all
    std::string want;  // the message's start
    ErrorCode code;
  } cases[] = {
      {"program, not registered", program, false, "open the service: ", pf::kErrorServiceDoesNotExist},
      {"start, disabled", [] { return Start(); }, true, "start the service: ", 1058},
      // Opening for a start or a control goes up as the system said it.
      {"start, not registered", [] { return Start(); }, false, "the specified service does not exist",
       pf::kErrorServiceDoesNotExist},
      {"signal, not registered", [] { return Send(kReload); }, false, "the specified service does not exist",
       pf::kErrorServiceDoesNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Delete();  // each case starts from its own registration
    if (c.disabled) {
      auto scm = pf::OpenSCManager(pf::kScManagerAllAccess);
      ASSERT_TRUE(scm);
      pf::ServiceConfig cfg;
      cfg.startType = pf::kServiceDisabled;
      cfg.binaryPathName = "\"" + pf::WinPathOf(VEQ_SCM_SERVICE) + "\" run \"" + pf::WinPathOf(log()) + "\"";
      ASSERT_TRUE(pf::CreateService(*scm, kServiceName, cfg, pf::kServiceAllAccess));
    }
    auto st = c.run();
    ASSERT_FALSE(st);
    // Only the beginning is compared. For the first two cases it is the step's name; for the
    // others it is the system's own sentence, which shows that no step was put in front of it.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
    EXPECT_THAT(st, HasCode(c.code));
  }
}

TEST(FirstArgument, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // Without a closing quote the rest of the line belongs to the argument, so " service run" stays
  // part of the result. Blanks end an argument only outside quotes.
  const Case cases[] = {
      {"quoted with blanks", "\"C:\\Program Files\\Tessivar\\tevsvc.exe\" service run",
       "C:\\Program Files\\Tessivar\\tevsvc.exe"},
      {"quoted without blanks", "\"C:\\VEQ\\tevsvc.exe\" service run", "C:\\VEQ\\tevsvc.exe"},
      {"unquoted", "C:\\VEQ\\tevsvc.exe service run", "C:\\VEQ\\tevsvc.exe"},
      {"unquoted, tab", "C:\\VEQ\\tevsvc.exe\tservice", "C:\\VEQ\\tevsvc.exe"},
      {"white space around", "  \"C:\\a b\\x.exe\"  ", "C:\\a b\\x.exe"},
      {"no closing quote", "\"C:\\a b\\x.exe service run", "C:\\a b\\x.exe service run"},
      {"program only", "C:\\VEQ\\tevsvc.exe", "C:\\VEQ\\tevsvc.exe"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstArgument(c.in), c.want) << c.name;
}

TEST(EscapeArg, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // A backslash right before the closing quote is doubled, since \" would otherwise be read as a
  // literal quote and the argument would not end there. An empty argument becomes a pair of
  // quotes, or it would vanish from the command line.
  const Case cases[] = {
      {"plain", "C:\\VEQ\\tevsvc.exe", "C:\\VEQ\\tevsvc.exe"},
      {"blank", "C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"tab", "C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
      {"trailing backslash", "C:\\a b\\", "\"C:\\a b\\\\\""},
      {"quote", "a\"b", "\"a\\\"b\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeArg(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace veq::svcctl
