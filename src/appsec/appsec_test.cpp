/*
 * Checks the runtime's acceptance rules at two levels. The environment filter, the path rules and
 * the access list rules run on literal values and need no machine. The last test installs a
 * runtime in a machine root, lets ResolveRuntime accept it, then turns one folder of the chain
 * into a link and expects a refusal. Expected messages are compared whole, so rewording a reason
 * in the code breaks these tests.
 */
#include "appsec/appsec.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/web_runtime.h"

namespace veq::appsec {
namespace {

namespace p = veq::platform;
using ::veq::testing::IsOk;

TEST(Scrub, OnlyRuntimeVariablesGo) {
  // The edges are a name of exactly 9 characters without "=", one of 8, the prefix in mid-name and
  // the prefix inside a value.
  auto s = ScrubWebView2Env({"A=1", "webview2_user_data_folder=C:\\x", "WebView2_Additional_Browser_Arguments=--y",
                             "WEBVIEW2=z", "MYWEBVIEW2_X=1", "WEBVIEW2_", "B=WEBVIEW2_X=2"});
  EXPECT_EQ(s.kept, (std::vector<std::string>{"A=1", "WEBVIEW2=z", "MYWEBVIEW2_X=1", "B=WEBVIEW2_X=2"}));
  EXPECT_EQ(s.removed, (std::vector<std::string>{"webview2_user_data_folder", "WebView2_Additional_Browser_Arguments",
                                                 "WEBVIEW2_"}));
}

TEST(Places, CleanPathAndVersionFolder) {
  struct Row {
    std::string folder, want;  // want: "" accepted, else the reason
  };
  // The empty root must be skipped, and the other two show that a trailing backslash on a root
  // makes no difference.
  const std::vector<std::string> roots = {"", "C:\\Program Files (x86)\\", "C:\\Program Files"};
  const std::string app = "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\";
  // The version rows fail on three groups instead of four, on letters, and on a group of six
  // digits where five are allowed.
  const std::vector<Row> rows = {
      {app + "124.0.2478.80", ""},
      {"c:\\program files\\microsoft\\edgewebview\\application\\1.2.3.4", ""},
      {app + "124.0.2478", "not a version folder"},
      {app + "abc.def.ghi.jkl", "not a version folder"},
      {app + "123456.0.0.1", "not a version folder"},
      {"C:\\PROGRA~2\\Microsoft\\EdgeWebView\\Application\\1.2.3.4", "short name or odd character"},
      {app + "1.2.3.4\\", "empty or relative part"},
      {app + "..\\1.2.3.4", "empty or relative part"},
      {app + "1.2.3.4.", "part ending in a dot or space"},
      {"\\\\server\\share\\1.2.3.4", "not an absolute path on a drive"},
      {"D:\\Tools\\Microsoft\\EdgeWebView\\Application\\1.2.3.4", "not under Program Files"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.folder);
    auto s = ValidateRuntimeDir(r.folder, roots);
    if (r.want.empty()) {
      EXPECT_TRUE(s);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string(kUntrustedPlace) + ": " + r.folder + " (" + r.want + ")");
  }
}

TEST(Writers, OnlyTrustedAccountsMayChange) {
  auto sid = [](const char* s) { return *p::Sid::Parse(s); };
  const auto system = sid("S-1-5-18"), admins = sid("S-1-5-32-544"), users = sid("S-1-5-32-545"),
             creator = sid("S-1-3-0"), alex = sid("S-1-5-21-1-2-3-1001");
  const auto allow = p::kAccessAllowedAceType, deny = p::kAccessDeniedAceType;
  struct Row {
    std::string name;
    p::Sid owner;
    std::vector<p::Ace> aces;
    std::vector<std::string> want;
  };
  // The inherit-only and deny rows carry masks that overlap kWriteRights, so they would be
  // reported if the flag or the type were ignored. The last row's 0x110 shares no bit with it.
  const std::vector<Row> rows = {
      {"system and admins, users read", system, {{allow, 0, 0x1F01FF, system}, {allow, 0, 0x1200a9, users}}, {}},
      {"a person owns it", alex, {{allow, 0, 0x1F01FF, admins}}, {"S-1-5-21-1-2-3-1001 (owner)"}},
      {"users may write data", admins, {{allow, 0, 0x1200af, users}}, {"S-1-5-32-545 (0x1200af)"}},
      {"inherit-only creator owner", system, {{allow, p::kInheritOnlyAce, 0x10000000, creator}}, {}},
      {"deny entries do not count", system, {{deny, 0, 0x1F01FF, users}}, {}},
      {"attributes and extended attributes only", system, {{allow, 0, 0x100 | 0x10, users}}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(UntrustedWriters(r.owner, r.aces), r.want);
  }
}

class Runtime : public testing::MachineRootFixture {};

TEST_F(Runtime, ALinkInTheChainIsRefused) {
  // This must come before the install, which the later assertions depend on.
  if (!testing::RunningAsRoot()) GTEST_SKIP() << "the file model's owners and access lists need root";
  const std::string dir = testing::InstallWebRuntime();
  ASSERT_FALSE(dir.empty());
  // Accepting the untouched install first ties the later refusal to the link alone.
  auto ok = ResolveRuntime();
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, dir);
  // The "Microsoft" folder swapped for a link to a copy of itself.
  const std::string ms = Host("C:\\Program Files (x86)\\Microsoft");
  // The contents stay the same and remain reachable through the old name; what changes is that the
  // name is now a link.
  std::filesystem::rename(ms, ms + "-real");
  std::filesystem::create_directory_symlink(ms + "-real", ms);
  auto linked = ResolveRuntime();
  ASSERT_FALSE(linked);
  // The root is checked before "Microsoft" and passes, so the message names the first link met on
  // the way down.
  EXPECT_EQ(linked.error().message(),
            std::string(kUntrustedPlace) + ": C:\\Program Files (x86)\\Microsoft: is a link or junction");
}

}  // namespace
}  // namespace veq::appsec
