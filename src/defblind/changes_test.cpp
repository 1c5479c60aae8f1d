// The tamper rules: Defender's records, policy values, browser files and the recent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf.h"
#include "defblind/defblind.h"
#include "defblind/internal.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace veq::defblind {
namespace {

using namespace std::chrono_literals;

// Checks the tamper rules and the helpers around them, mostly with tables of input text and
// expected results. defenderXML and wmiPayload build the event records that the parsers read, so
// those tests need no event log. The policy tests call policyChange, splitPath, Watched and Diff
// on plain strings, and the Writers tests inject a clock, which lets ageing be checked without
// sleeping. The last tests cover signers, error texts and install folders, with real file
// operations for the program check. kAt is the fixed moment that many of them measure from.
const Time kAt = *ParseRFC3339("2026-03-01T10:00:00Z");

// Names and values go in without XML escaping, so a case must not contain characters such as "&"
// or "<". The record's time is half a second after kAt, which shows whether the time was taken
// from the record.
std::string defenderXML(int id, const std::vector<std::pair<std::string, std::string>>& data) {
  std::string d;
  for (const auto& [n, v] : data) d += fmt::format(R"(<Data Name="{}">{}</Data>)", n, v);
  return fmt::format(
      R"(<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System><EventID>{}</EventID>)"
      R"(<TimeCreated SystemTime="2026-03-01T10:00:00.5Z"/><EventRecordID>7</EventRecordID></System>)"
      R"(<EventData>{}</EventData></Event>)",
      id, d);
}

// The setting in Defender's own branch, not the policy one, so its key is expected to be
// "protection ..." and its sentence to lack "(as a policy)". Cases append " = " and a value.
constexpr const char* kRTP = "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Real-Time Protection\\DisableRealtimeMonitoring";

TEST(ParseDefender, Table) {
  struct Case {
    const char* name;
    int id;
    std::vector<std::pair<std::string, std::string>> data;
    const char* key;  // "" = no change
    const char* what;
    bool blocked = false;
  };
  const std::string paths = "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Paths\\C:\\Tools = 0x0";
  // Neighbouring cases differ in one thing, to show what decides. For 5013 a plain "0x0" is still
  // reported, as a blocked attempt counts whatever its value; with "(Not applicable)" the value
  // decides, so 1 is reported and 0 is not. The two extension cases give the same sentence but
  // different keys, because the dot is dropped from the sentence alone.
  const std::vector<Case> cases{
      {"empty new value", 5007, {{"Old Value", paths}, {"New Value", ""}}, "", ""},
      {"equal values", 5007, {{"Old Value", paths}, {"New Value", paths}}, "", ""},
      {"path exclusion", 5007, {{"New Value", paths}}, "exclusion paths c:\\tools",
       "added a Defender exclusion for the folder or file C:\\Tools"},
      {"extension without dot", 5007,
       {{"New Value", "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Extensions\\exe = 0x0"}},
       "exclusion extensions exe", "added a Defender exclusion for files ending in .exe"},
      {"extension with dot", 5007,
       {{"New Value", "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Exclusions\\Extensions\\.exe = 0x0"}},
       "exclusion extensions .exe", "added a Defender exclusion for files ending in .exe"},
      {"realtime 0", 5007, {{"New Value", std::string(kRTP) + " = 0x0"}}, "", ""},
      {"realtime 1", 5007, {{"Old Value", std::string(kRTP) + " = 0x0"}, {"New Value", std::string(kRTP) + " = 0x1"}},
       "protection disablerealtimemonitoring", "switched off Defender's real-time protection"},
      {"spynet 0", 5007, {{"New Value", "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Spynet\\SpynetReporting = 0x0"}},
       "protection spynetreporting", "switched off Defender's cloud-delivered protection"},
      {"antispyware as a policy", 5007,
       {{"New Value", "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\DisableAntiSpyware = 0x1"}},
       "policy hklm\\software\\policies\\microsoft\\windows defender\\disableantispyware",
       "switched off Microsoft Defender Antivirus (as a policy)"},
      {"5013 blocked whatever the value", 5013, {{"Value", std::string(kRTP) + " = 0x0"}},
       "protection disablerealtimemonitoring",
       "tried to switch off Defender's real-time protection; Tamper Protection blocked it", true},
      {"5013 not applicable with the off value", 5013, {{"Value", std::string(kRTP) + " = 1 (Not applicable)"}},
       "protection disablerealtimemonitoring",
       "tried to switch off Defender's real-time protection; Tamper Protection ignored it", true},
      {"5013 not applicable with another value", 5013, {{"Value", std::string(kRTP) + " = 0 (Not applicable)"}}, "", ""},
      {"5013 exclusion", 5013, {{"Value", paths}}, "", ""},
      {"unwatched setting", 5007, {{"New Value", "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Other = 0x1"}}, "", ""},
      {"other event", 5001, {{"New Value", std::string(kRTP) + " = 0x1"}}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseDefender(defenderXML(c.id, c.data));
    if (std::string(c.key).empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0].What);
      continue;
    }
    // Must be an ASSERT: the checks below index got[0], which an empty result does not have.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Key, c.key) << c.name;
    EXPECT_EQ(got[0].What, c.what) << c.name;
    EXPECT_EQ(got[0].Blocked, c.blocked) << c.name;
    // The half second shows that the change carries the record's own time.
    EXPECT_EQ(got[0].At, *ParseRFC3339("2026-03-01T10:00:00.5Z")) << c.name;
  }
  // The table does not compare Target, ExclusionType and Policy, so one exclusion is checked for
  // them here. Target must keep its capitals although the key is lowered.
  auto ex = ParseDefender(defenderXML(5007, {{"New Value", paths}}));
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].Target, "C:\\Tools");
  EXPECT_EQ(ex[0].ExclusionType, "Path");
  EXPECT_FALSE(ex[0].Policy);
  // Broken XML must end in an empty result.
  EXPECT_TRUE(ParseDefender("<Event><System>").empty());
}

constexpr const char* kEdgeABE = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge\\ApplicationBoundEncryptionEnabled";
constexpr const char* kPolicyRTP =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection\\DisableRealtimeMonitoring";
// The value name itself contains backslashes, so cutting at the last one would give "x" in place
// of "C:\Tools\x".
constexpr const char* kPolicyPath = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths\\C:\\Tools\\x";

TEST(PolicyChange, Table) {
  struct Case {
    const char* path;
    const char* data;
    const char* kind;  // "" = none
    const char* target;
  };
  // " 0 " counts because the data is trimmed, and "0x1" because parseNum reads hexadecimal. The
  // exclusion is reported with data "0" as its data is never consulted. The last row has a known
  // value name under a key that is not on the list, which must not be enough.
  const Case cases[] = {
      {kEdgeABE, "0", "abe", "Edge"},
      {kEdgeABE, " 0 ", "abe", "Edge"},
      {kEdgeABE, "1", "", ""},
      {kEdgeABE, "?", "", ""},
      {kPolicyRTP, "1", "protection", "real-time protection"},
      {kPolicyRTP, "0x1", "protection", "real-time protection"},
      {kPolicyRTP, "0", "", ""},
      {kPolicyRTP, "?", "", ""},
      {kPolicyPath, "0", "exclusion", "C:\\Tools\\x"},
      {"HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Spynet\\SpynetReporting", "0", "protection",
       "cloud-delivered protection"},
      {"HKLM\\SOFTWARE\\Policies\\Other\\DisableRealtimeMonitoring", "1", "", ""},
  };
  for (const auto& c : cases) {
    auto got = detail::policyChange(c.path, c.data, kAt);
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(got) << c.path << " = " << c.data;
      continue;
    }
    ASSERT_TRUE(got) << c.path << " = " << c.data;
    EXPECT_EQ(got->Kind, c.kind) << c.path;
    EXPECT_EQ(got->Target, c.target) << c.path;
    EXPECT_TRUE(got->Policy);
    // Setting keeps the caller's spelling; only the key is put in lower case, as the check after
    // the loop shows.
    EXPECT_EQ(got->Setting, c.path);
  }
  EXPECT_EQ(detail::policyChange(kEdgeABE, "0", kAt)->Key, str::ToLower(std::string("policy ") + kEdgeABE));
  EXPECT_EQ(detail::policyChange(kEdgeABE, "0", kAt)->What,
            "switched off Edge's App-Bound Encryption (a browser policy), which keeps other programs from decrypting "
            "its saved passwords and cookies");
}

TEST(PolicyChange, SplitPathAndWatched) {
  using P = detail::ValuePath;
  EXPECT_EQ(detail::splitPath(kPolicyPath),
            P("HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Exclusions\\Paths", "C:\\Tools\\x"));
  // Both "...\Windows Defender" and "...\Real-Time Protection" begin this path. Were the shorter
  // one taken, the value name would be "Real-Time Protection\DisableRealtimeMonitoring" and no
  // setting would match it.
  EXPECT_EQ(detail::splitPath(kPolicyRTP),
            P("HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender\\Real-Time Protection", "DisableRealtimeMonitoring"));
  // No known key begins this path, so the last backslash decides; the next line has no backslash
  // at all and gets an empty value name, which Watched refuses.
  EXPECT_EQ(detail::splitPath("HKLM\\SOFTWARE\\Other\\v"), P("HKLM\\SOFTWARE\\Other", "v"));
  EXPECT_EQ(detail::splitPath("nothing"), P("nothing", ""));
  EXPECT_TRUE(Watched(kPolicyPath));
  EXPECT_TRUE(Watched(kEdgeABE));
  EXPECT_FALSE(Watched("HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge\\Other"));
}

TEST(PolicyChange, DiffReportsNewKindsOnly) {
  // One tampering of each policy kind: a protection, App-Bound Encryption and an exclusion. Bad
  // must therefore find three of them at the end.
  Values old{{kPolicyRTP, "1"}, {kEdgeABE, "0"}, {kPolicyPath, "0"}};
  // Same kind with other data, a deletion (the exclusion), an unchanged value: nothing.
  EXPECT_TRUE(Diff(old, {{kPolicyRTP, "0x1"}, {kEdgeABE, "0"}}, kAt).empty());
  // From harmless to tampering: reported, in path order.
  auto got = Diff({{kPolicyRTP, "0"}, {kEdgeABE, "1"}}, {{kPolicyRTP, "1"}, {kEdgeABE, "0"}}, kAt);
  // The order comes from the map, not from the way the values are listed: "...\Microsoft\Edge"
  // sorts before "...\Microsoft\Windows Defender", so "abe" is first.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, "abe");
  EXPECT_EQ(got[1].Kind, "protection");
  EXPECT_EQ(Bad(old, kAt).size(), 3u);
}

TEST(Writers, KeepsAtMost512AndTrimsOnlyTheFront) {
  Time now = kAt;
  // The clock reads `now` by reference, so assigning to it later moves the time for the object
  // under test.
  Writers ws([&] { return now; });
  // One more than the limit: adding number 513 must push out number 1 and leave number 2 as the
  // oldest.
  for (std::uint32_t i = 1; i <= 513; ++i) ws.Add({kAt, i, 0, "", std::to_string(i), ""});
  EXPECT_EQ(ws.Size(), 512u);
  auto is = [](const char* o) { return [o](std::string_view x) { return x == o; }; };
  // With both margins zero the window is the single moment kAt, and a writer at exactly that time
  // still counts.
  EXPECT_FALSE(ws.Find(kAt, 0s, 0s, is("1")));
  EXPECT_TRUE(ws.Find(kAt, 0s, 0s, is("2")));
  auto any = [](std::string_view) { return true; };

  // A stale writer behind a fresh one stays until the fresh one goes.
  Writers w2([&] { return now; });
  w2.Add({kAt, 1, 0, "", "fresh", ""});
  // Already 200 s old when added, but behind a writer of age 0. Trimming looks at the front alone,
  // so at 10 s all three remain.
  w2.Add({kAt.Add(-200s), 2, 0, "", "stale", ""});
  now = kAt.Add(10s);
  w2.Add({now, 3, 0, "", "new", ""});
  EXPECT_EQ(w2.Size(), 3u);
  // "fresh" is now 121 s old, over the 120 s limit, and goes; that brings "stale" to the front and
  // it goes too. "new", at 111 s, stays beside "newer", which makes two.
  now = kAt.Add(121s);
  w2.Add({now, 4, 0, "", "newer", ""});
  EXPECT_EQ(w2.Size(), 2u);  // the fresh one aged out and the stale one behind it went too
  EXPECT_TRUE(w2.Find(now, 1s, 0s, any));
}

TEST(Writers, FindLooksInsideTheWindowNewestFirst) {
  Writers ws([] { return kAt; });
  ws.Add({kAt.Add(-30s), 1, 0, "", "a", ""});
  ws.Add({kAt.Add(5s), 2, 0, "", "a", ""});
  ws.Add({kAt.Add(6s), 3, 0, "", "b", ""});
  auto isA = [](std::string_view o) { return o == "a"; };
  struct Case {
    std::chrono::seconds before, after;
    std::uint32_t pid;  // 0 = none
  };
  // Both ends of the window are inclusive. With 30 s before and 5 s after, both "a" writers fit
  // and the newer, 2, wins; with 4 s after, only the one at exactly -30 s is left; with 29 s
  // before, neither fits. In the last row writer 3 is newer than 2 but its object is "b".
  const Case cases[] = {{30s, 5s, 2}, {30s, 4s, 1}, {29s, 4s, 0}, {0s, 10s, 2}};
  for (const auto& c : cases) {
    auto w = ws.Find(kAt, c.before, c.after, isA);
    EXPECT_EQ(w ? w->PID : 0u, c.pid) << c.before.count() << " " << c.after.count();
  }
  // A longest wait of zero still searches, finds no "a" within a second of kAt and returns at
  // once.
  EXPECT_FALSE(ws.Wait(kAt, 1s, 1s, 0s, isA));
}

TEST(Writers, AWaitEndsWhenItsWriterIsAddedNotWhenItsTimeRunsOut) {
  Writers ws([] { return kAt; });
  // A writer that does not match gives the matcher something to be called on. Without it `looked`
  // would stay 0 and the test could not tell that the wait had begun.
  ws.Add({kAt, 6, 0, "", "b", ""});
  // Atomic because the matcher runs on the waiting thread while this one reads the count.
  std::atomic<int> looked{0};
  auto isA = [&looked](std::string_view o) {
    ++looked;
    return o == "a";
  };
  auto found = std::async(std::launch::async, [&] { return ws.Wait(kAt, 5s, 5s, 60s, isA); });
  ASSERT_TRUE(testing::WaitFor([&] { return looked >= 1; })) << "the wait has begun";
  ws.Add({kAt, 7, 0, "", "a", ""});
  // The wait itself may last 60 s, so being ready within 10 s can only come from the Add, not from
  // its time running out. On failure the future's destructor still blocks until the wait ends, as
  // std::async futures do.
  ASSERT_EQ(found.wait_for(10s), std::future_status::ready) << "the writer added did not wake the wait";
  auto w = found.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->PID, 7u);
}

TEST(Writers, RegistryWriteAndNumbers) {
  // parseNum takes hexadecimal only with the prefix: "0x1F" is 31, but "1F" stops at the "F" and
  // gives 0. "-1" gives 0 since an unsigned read accepts no sign, and "0x" since no digits follow.
  const std::pair<const char*, std::int64_t> nums[] = {{"0x1F", 31}, {"0X1f", 31}, {"31", 31}, {"1F", 0}, {"", 0},
                                                       {" 7 ", 7},   {"-1", 0},    {"0x", 0}};
  for (auto [text, want] : nums) EXPECT_EQ(detail::parseNum(text), want) << text;

  std::map<std::string, std::string> d{{"ObjectName", "\\REGISTRY\\MACHINE\\SOFTWARE\\Policies\\Google\\Chrome"},
                                       {"ObjectValueName", "ApplicationBoundEncryptionEnabled"},
                                       {"ProcessId", "0x4d2"},
                                       {"ProcessName", "C:\\x.exe"},
                                       {"OperationType", "%%1905"}};
  auto w = RegistryWrite(kAt, d);
  ASSERT_TRUE(w);
  // 0x4d2 is 1234: 4 * 256 + 13 * 16 + 2.
  EXPECT_EQ(w->PID, 1234u);
  EXPECT_EQ(w->Object, "HKLM\\SOFTWARE\\Policies\\Google\\Chrome\\ApplicationBoundEncryptionEnabled");
  d["OperationType"] = "%%1906";
  EXPECT_FALSE(RegistryWrite(kAt, d));
  // Put back to the accepted type, so that the zero process id is the one reason left for refusing
  // the record.
  d["OperationType"] = "%%1905";
  d["ProcessId"] = "0";
  EXPECT_FALSE(RegistryWrite(kAt, d));
  EXPECT_EQ(NativeKey("\\REGISTRY\\USER\\S-1-5-21\\x"), "HKU\\S-1-5-21\\x");
  // A name that is already in the short form comes back unchanged.
  EXPECT_EQ(NativeKey("HKLM\\x"), "HKLM\\x");
}

// A WMI-Activity 11 payload: a text, two numbers, the operation, two texts, the user, pid, start.
std::string wmiPayload(const std::string& op, const std::string& user, std::uint32_t pid) {
  // Each text is UTF-16LE closed by a two-byte zero, which is how the reader can tell where the
  // next field starts.
  auto str = [](const std::string& s) { return utf::ToUtf16LE(s) + std::string(2, '\0'); };
  auto num = [](std::uint64_t v, int n) {
    std::string out;
    // Lowest byte first: the number 42 in 4 bytes is 2A 00 00 00.
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  return str("{corr}") + num(1, 4) + num(2, 4) + str(op) + str("client") + str("ns") + str(user) + num(pid, 4) +
         num(133000000000000000ull, 8);
}

TEST(Writers, WMICalls) {
  struct Case {
    std::string op;
    std::uint32_t pid;
    bool want;
  };
  // "set" shows that case does not matter and "Remove" that just Add and Set count. GetObject
  // names the right class and method but is not an ExecMethod call, and a process id of 0 names
  // nobody.
  const Case cases[] = {
      {"Start IWbemServices::ExecMethod - ROOT\\Microsoft\\Windows\\Defender : MSFT_MpPreference::Add", 42, true},
      {"Start IWbemServices::ExecMethod - ROOT\\Microsoft\\Windows\\Defender : MSFT_MpPreference::set", 42, true},
      {"Start IWbemServices::ExecMethod - ROOT\\Microsoft\\Windows\\Defender : MSFT_MpPreference::Remove", 42, false},
      {"Start IWbemServices::GetObject - MSFT_MpPreference::Add", 42, false},
      {"Start IWbemServices::ExecMethod - MSFT_MpPreference::Add", 0, false},
  };
  for (const auto& c : cases) {
    auto w = ParseWMICall(kAt, wmiPayload(c.op, "PC\\ann", c.pid));
    EXPECT_EQ(w.has_value(), c.want) << c.op;
  }
  std::string p = wmiPayload(cases[0].op, "PC\\ann", 42);
  auto w = ParseWMICall(kAt, p);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Object, "MSFT_MpPreference::Add");
  EXPECT_EQ(w->Created, 133000000000000000);
  EXPECT_EQ(w->How, "it called Defender's settings (MSFT_MpPreference::Add) through WMI as PC\\ann");
  // Cuts inside the 8-byte start time, just before it, and inside the first text, which takes 14
  // bytes with its end mark. A payload that is short by even one byte must give no writer.
  for (std::size_t cut : {p.size() - 1, p.size() - 8, std::size_t{10}})
    EXPECT_FALSE(ParseWMICall(kAt, p.substr(0, cut))) << cut;
}

TEST(Browsers, VouchedNeedsAnExactSigner) {
  // Relies on the order of the list, with Chrome first and Edge second; reordering it would make
  // these cases test other rows.
  const auto& edge = Browsers()[1];
  const auto& chrome = Browsers()[0];
  struct Case {
    const Browser& b;
    const char* signer;
    bool valid, want;
  };
  // The "Not ..." signers contain an accepted name or part of one, so a substring match would let
  // them through. An accepted name with an invalid signature must fail as well.
  const Case cases[] = {
      {chrome, "Google LLC", true, true},         {chrome, "Google LLC", false, false},
      {chrome, "Not Google LLC", true, false},    {chrome, "Microsoft Corporation", true, true},
      {chrome, "Not Microsoft Ltd", true, false}, {edge, "Google LLC", true, true},
      {edge, "Microsoft Windows", true, true},    {edge, "Brave Software, Inc.", true, false},
  };
  for (const auto& c : cases)
  {
    provenance::Result r;
    r.Signed = true;
    r.Valid = c.valid;
    r.Signer = c.signer;
    EXPECT_EQ(c.b.Vouched(r), c.want) << c.b.Name << " " << c.signer;
  }
}

TEST(Browsers, ProtectionOnKnowsWhatItCanSwitchBackOn) {
  // These names are in the table of settings that are reported, yet protectionOn refuses them. The
  // mixed case shows that the lookup ignores case while the message repeats the name as given.
  for (const char* s : {"disableonaccessprotection", "DisableScanOnRealtimeEnable", "disableantispyware", "DisableAntivirus"})
    EXPECT_EQ(protectionOn(s).error().message(), fmt::format("VEQ can't switch that back on by itself ({})", s));
  // Success is judged as for an HRESULT: 0 and 1 both pass, while 0x80041003 has its top bit set
  // and is a failure.
  EXPECT_TRUE(detail::hr("x", 0));
  EXPECT_TRUE(detail::hr("x", 1));
  EXPECT_EQ(detail::hr("ConnectServer", 0x80041003).error().message(), "ConnectServer: 0x80041003");
}

class BrowserFolders : public testing::MachineRootFixture {};

TEST_F(BrowserFolders, BrowserOfAndIsProgram) {
  // Folders come from the machine's values, whatever this process's environment says.
  setenv("ProgramFiles", "C:\\Elsewhere", 1);
  EXPECT_EQ(expand("%ProgramFiles%\\Google\\Chrome\\Application"), "C:\\Program Files\\Google\\Chrome\\Application");
  // Cleared again so that the false value does not reach later tests in the same process.
  unsetenv("ProgramFiles");
  // The path is given in lower case, but Folder is expected in the spelling that `expand`
  // produced.
  auto in = BrowserOf("c:\\program files (x86)\\microsoft\\edge\\application\\x.dll", expand);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Row.Name, "Edge");
  EXPECT_EQ(in->Folder, "C:\\Program Files (x86)\\Microsoft\\Edge\\Application");
  // The install folder itself is not something inside it. On the next line "Chromex" begins with
  // the same letters, so the match has to end at a backslash.
  EXPECT_FALSE(BrowserOf("C:\\Program Files\\Google\\Chrome\\Application", expand));
  EXPECT_FALSE(BrowserOf("C:\\Program Files\\Google\\Chromex\\a", expand));

  ASSERT_TRUE(platform::MkdirAll("C:\\t"));
  ASSERT_TRUE(platform::WriteFile("C:\\t\\a.dll", "MZ\x90"));
  ASSERT_TRUE(platform::WriteFile("C:\\t\\b.txt", "hello"));
  // One byte is shorter than the "MZ" mark, so the read comes up short and must mean "not a
  // program".
  ASSERT_TRUE(platform::WriteFile("C:\\t\\c", "M"));
  ASSERT_TRUE(platform::CreateSymlink("C:\\t\\a.dll", "C:\\t\\link.dll"));
  EXPECT_TRUE(IsProgram("C:\\t\\a.dll"));
  EXPECT_FALSE(IsProgram("C:\\t\\b.txt"));
  EXPECT_FALSE(IsProgram("C:\\t\\c"));
  EXPECT_FALSE(IsProgram("C:\\t\\missing"));
  EXPECT_FALSE(IsProgram("C:\\t\\link.dll"));  // a link is never followed
}

}  // namespace
}  // namespace veq::defblind
