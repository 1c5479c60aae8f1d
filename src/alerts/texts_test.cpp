/*
 * Pins the exact wording and order of the text built from alerts, mostly with tables of input and
 * expected sentence. The alert tests start from critical(), which meets the conditions for a
 * checklist, and then change one thing at a time; did() and sig() build the action and signature
 * records. Expected sentences are written out again here instead of being taken from the code, so
 * a change of wording has to be made in both places. The last tests cover the JSON form of two
 * records and the file-name helper.
 */
#include "alerts/texts.h"

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "base/strings.h"

namespace veq::alerts {
namespace {

// Has the length of a SHA-256 in hex. The round brackets matter: with braces this would be a
// string of two characters.
const std::string kSha(64, 'e');

// Signed and valid are set separately so that a signature that is present but doesn't check out
// can be built too.
provenance::Result sig(bool isSigned, bool valid, std::string signer) {
  provenance::Result r;
  r.Signed = isSigned;
  r.Valid = valid;
  r.Signer = std::move(signer);
  return r;
}
// Repeats the lookup address because the constant in the code is in an unnamed namespace and can't
// be reached from here.
const std::string kVT = "https://www.virustotal.com/gui/file/";

// Some literals are split, as in "\xAE" "fdp.exe", because a hex escape swallows each hex digit
// after it: the "f" and "d" would become part of the escape. Keep the split when adding rows.
TEST(Visible, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name.exe", "plain name.exe"},
      {"", ""},
      {"Grüße – 日本.exe", "Grüße – 日本.exe"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\xE2\x80\xB9U+202E\xE2\x80\xBA" "fdp.exe"},
      {"a\tb", "a\xE2\x80\xB9U+0009\xE2\x80\xBA" "b"},
      {"line\r\n", "line\xE2\x80\xB9U+000D\xE2\x80\xBA\xE2\x80\xB9U+000A\xE2\x80\xBA"},
      {"x\xff\xfey", "x\xEF\xBF\xBDy"},  // one U+FFFD for the run, not escaped further
      {"x\xff" "a\xfe", "x\xEF\xBF\xBD" "a\xEF\xBF\xBD"},
      {"soft\xC2\xADhyphen", "soft\xE2\x80\xB9U+00AD\xE2\x80\xBAhyphen"},
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\xB9U+200B\xE2\x80\xBAwidth"},
      {"\xEF\xBB\xBF" "bom", "\xE2\x80\xB9U+FEFF\xE2\x80\xBA" "bom"},
      {"filler\xE3\x85\xA4", "filler\xE2\x80\xB9U+3164\xE2\x80\xBA"},
      {"braille\xE2\xA0\x80", "braille\xE2\x80\xB9U+2800\xE2\x80\xBA"},
      {"c1\xC2\x85", "c1\xE2\x80\xB9U+0085\xE2\x80\xBA"},
      {"del\x7F", "del\xE2\x80\xB9U+007F\xE2\x80\xBA"},
      {"tag\xF3\xA0\x80\x81", "tag\xE2\x80\xB9U+E0001\xE2\x80\xBA"},  // above U+FFFF: five digits
      {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Visible(c.in), c.want) << c.in;

  // Tested directly, without going through the encoding: control characters up to the edges 0x1F
  // and 0x9F, format characters, and the blank-looking fillers that hiddenRune lists by hand.
  for (char32_t r : {0x0u, 0x1Fu, 0x9Fu, 0x200Eu, 0x2066u, 0x115Fu, 0x1160u, 0x2028u, 0x2029u, 0xFFA0u, 0x8E2u}) {
    EXPECT_TRUE(hiddenRune(r)) << std::hex << static_cast<unsigned>(r);
  }
  // Spaces with a visible width stay as they are, including the no-break space (0xA0) and the wide
  // one (0x3000). 0x20 is the first value after the low control characters.
  for (char32_t r : {0x20u, 0x41u, 0xA0u, 0x2013u, 0x3000u, 0x1F600u}) {
    EXPECT_FALSE(hiddenRune(r)) << std::hex << static_cast<unsigned>(r);
  }
}

// An open, critical alert on a real process, with no hash and no actions. Having no hash keeps the
// lookup line out, so checklist lengths equal the bare advice. The id ends in a3f9, the short form
// that the suggested commands use.
Alert critical(std::string kind) {
  Alert a;
  a.ID = "20260314-101502-a3f9";
  a.Kind = std::move(kind);
  a.Tier = "critical";
  a.Status = "open";
  a.Process = Process{.PID = 4120, .Image = "C:\\Users\\ann\\Downloads\\crack.exe"};
  return a;
}

TEST(Todo, WhichList) {
  Alert a = critical("read");
  auto t = Todo(a);
  EXPECT_TRUE(t.Applies);
  // "read" has no list of its own, so these are the six general steps.
  ASSERT_EQ(t.Steps.size(), 6u);
  EXPECT_EQ(t.Steps[0], "Keep this PC offline. Don't log in to anything from it until it's cleaned.");

  a.Process->SHA256 = kSha;
  t = Todo(a);
  // The hash adds one line at the end: six steps of advice, then the lookup at index 6.
  ASSERT_EQ(t.Steps.size(), 7u);
  EXPECT_EQ(t.Steps[6], "Look the file up on VirusTotal from another device: " + kVT + kSha);

  // No list: a test, an info or warn alert, no process.
  Alert test = critical("read");
  test.Test = true;
  Alert warn = critical("read");
  warn.Tier = "warn";
  Alert noProcess = critical("read");
  noProcess.Process.reset();
  // Each copy breaks one of the three conditions and has no autopsy to fall back on, so both parts
  // of the result must be empty.
  for (const Alert* x : {&test, &warn, &noProcess}) {
    auto none = Todo(*x);
    EXPECT_FALSE(none.Applies);
    EXPECT_TRUE(none.Steps.empty());
  }

  // A finished autopsy with steps is the list, even for a test; it applies when it read.
  test.Autopsy = Autopsy{.Finished = veq::Time::FromUnix(1), .Answer = "read", .Steps = {"one", "two"}};
  // The alert is still marked as a test, which rules out the checklist; these steps can only come
  // from the autopsy.
  t = Todo(test);
  EXPECT_TRUE(t.Applies);
  EXPECT_EQ(t.Steps, (std::vector<std::string>{"one", "two"}));
  // Another answer turns off Applies but keeps both steps.
  test.Autopsy->Answer = "no-sign";
  t = Todo(test);
  EXPECT_FALSE(t.Applies);
  EXPECT_EQ(t.Steps.size(), 2u);
  // Still running: the checklist.
  a.Autopsy = Autopsy{.Answer = "read", .Steps = {"one"}};
  // Finished was left at zero, so the autopsy's single step is ignored and the seven lines with
  // the hash come back.
  EXPECT_EQ(Todo(a).Steps.size(), 7u);
  // Finished without steps: the checklist.
  a.Autopsy = Autopsy{.Finished = veq::Time::FromUnix(1), .Answer = "read"};
  EXPECT_EQ(Todo(a).Steps.size(), 7u);
}

// Each row gives the kind, the number of steps, and the first and last step. An empty last step
// means it isn't compared. "write" stands for the kinds that get the general list.
TEST(Checklist, ByKind) {
  struct Case {
    std::string kind;
    std::size_t n;
    std::string first, last;
  } cases[] = {
      {"clipper", 4,
       "Don't send crypto from this PC until it's cleaned. Anywhere you must paste an address, compare every "
       "character with the real one on another device.",
       "Run a Microsoft Defender Offline scan, then strongly consider resetting Windows: stealers often drop more "
       "malware."},
      {"elevate", 6, "Kill the program (Yes in the alert, or `veq kill` with the alert's number) if it's still frozen.",
       "Run a Microsoft Defender Offline scan, then strongly consider resetting Windows: stealers often drop more "
       "malware."},
      {"defender", 5,
       "Kill it unless you know exactly what it is (Yes in the alert, or `veq kill` with the alert's number).", ""},
      {"miner", 5,
       "If you didn't start a miner yourself: kill it (Yes in the alert, or `veq kill` with the alert's number).", ""},
      {"write", 6, "Keep this PC offline. Don't log in to anything from it until it's cleaned.",
       "Run a Microsoft Defender Offline scan, then strongly consider resetting Windows: stealers often drop more "
       "malware."},
  };
  for (const auto& c : cases) {
    auto steps = Checklist(critical(c.kind));
    // Stops the test on a wrong length, so front() and back() aren't called on an empty list.
    ASSERT_EQ(steps.size(), c.n) << c.kind;
    EXPECT_EQ(steps.front(), c.first) << c.kind;
    if (!c.last.empty()) {
      EXPECT_EQ(steps.back(), c.last) << c.kind;
    }
  }
  // Index 2 is in the middle of the list, which the first and last comparisons above don't reach.
  EXPECT_EQ(Checklist(critical("miner"))[2],
            "What brings a miner (a cracked game, a cheat, a \"free\" tool) often brings a stealer too. From another "
            "device, change your important passwords, email first.");

  // The lookup line: the hosted target's file when it could be looked at, else the program's.
  Alert a = critical("read");
  a.Process->SHA256 = kSha;
  std::string own = "Look the file up on VirusTotal from another device: " + kVT + kSha;
  // A different digit from kSha, so the expected line shows whose hash was used: ones for what was
  // run, "e" for the program itself.
  const std::string tsha(64, '1');
  // The first four targets are looked up themselves, each with its own noun. The last four fall
  // back to the program's hash: a bait, a remote path, an unchecked one, and one without a hash.
  struct Target {
    Hosted h;
    std::string want;
  } targets[] = {
      {{.Kind = "dll", .Path = "C:\\x.dll", .SHA256 = tsha},
       "Look the DLL it ran up on VirusTotal from another device: " + kVT + tsha},
      {{.Kind = "cpl", .Path = "C:\\x.cpl", .SHA256 = tsha},
       "Look the DLL it ran up on VirusTotal from another device: " + kVT + tsha},
      {{.Kind = "script", .Path = "C:\\x.js", .SHA256 = tsha},
       "Look the script it ran up on VirusTotal from another device: " + kVT + tsha},
      {{.Kind = "file", .Path = "C:\\x.hta", .SHA256 = tsha},
       "Look the file it ran up on VirusTotal from another device: " + kVT + tsha},
      {{.Kind = "dll", .Path = "C:\\x.dll", .Bait = "wallet", .SHA256 = tsha}, own},
      {{.Kind = "dll", .Path = "\\\\srv\\x.dll", .Remote = true, .SHA256 = tsha}, own},
      {{.Kind = "dll", .Path = "x.dll", .Unchecked = true, .SHA256 = tsha}, own},
      {{.Kind = "dll", .Path = "C:\\x.dll"}, own},
  };
  for (const auto& t : targets) {
    // Replaces the whole record, so no flag from an earlier row carries over.
    a.Process->Hosted = t.h;
    EXPECT_EQ(Checklist(a).back(), t.want) << t.h.Kind << " " << t.h.Path;
  }
  a.Process->SHA256.clear();
  a.Process->Hosted.reset();
  // With neither hash left, the lookup line is gone and the six steps remain.
  EXPECT_EQ(Checklist(a).size(), 6u);
}

// An action that succeeded, unless told otherwise. The fields are filled by position, so their
// order in ActionResult matters here.
ActionResult did(std::string word, bool ok = true, std::string detail = "") {
  return ActionResult{std::move(word), ok, std::move(detail), veq::Time::FromUnix(1)};
}

TEST(NextSteps, Table) {
  using S = std::vector<Suggestion>;
  // The four suggestions that several rows share. Suggestion compares both the command and its
  // explanation, so a changed word in either fails the row.
  const Suggestion trust{"veq trust a3f9", "it's yours: undo everything and stop alerting about it"};
  const Suggestion kill{"veq kill a3f9", "it's malware: end it (it stays cut off)"};
  const Suggestion resume{"veq resume a3f9", "not sure: let it run again, without trusting it"};
  const Suggestion release{"veq release", "reconnect the PC when it's safe"};
  // Exercises the parsing in one string: two names split at the comma, a tail after the semicolon
  // that must be dropped, and a hidden U+202E that must come out as a marker.
  const std::string injected = "the program that put its code in: evil.exe (pid 12), x\xE2\x80\xAE" "exe.exe; tree of 3";

  struct Case {
    std::string name;
    Alert a;
    S want;
  };
  // Each row gets an alert of its own from critical(), so changes made for one row can't reach
  // another.
  auto with = [](std::function<void(Alert&)> f) {
    Alert a = critical("read");
    f(a);
    return a;
  };
  // The order inside each expected list counts, as the vectors are compared element by element.
  // Rows using the injected text need a capturing lambda, while the others take what they change
  // from their argument.
  std::vector<Case> cases = {
      {"neither frozen nor blocked", critical("read"), {trust}},
      {"frozen", with([](Alert& a) { a.Actions = {did("freeze")}; }), {kill, trust, resume}},
      {"blocked, isolated", with([](Alert& a) { a.Actions = {did("block-program"), did("isolate")}; }),
       {kill, trust, resume, release}},
      {"failed freeze", with([](Alert& a) { a.Actions = {did("freeze", false)}; }), {trust}},
      {"resolved", with([](Alert& a) { a.Status = "resolved"; }), {}},
      {"test", with([](Alert& a) { a.Test = true; }), {}},
      {"write", with([](Alert& a) { a.Kind = "write"; }), {}},
      {"no process", with([](Alert& a) { a.Process.reset(); }), {}},
      {"host, stopped", with([](Alert& a) {
         // A host verdict leaves out the trust command; the next row shows that without a freeze
         // or block nothing remains at all.
         a.Verdict.Host = true;
         a.Actions = {did("freeze")};
       }),
       {{"veq kill a3f9", "end that browser and what started it"},
        {"veq resume a3f9", "not sure: let them run again, without trusting them"}}},
      {"host, not stopped", with([](Alert& a) { a.Verdict.Host = true; }), {}},
      {"kept running with injectors", with([&](Alert& a) {
         // The browser's name in the sentences is worked out from the image path set here, and the
         // injector names come from the freeze detail.
         a.Verdict.KeepRunning = true;
         a.Process->Image = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
         a.Actions = {did("freeze", true, injected), did("block-program")};
       }),
       {{"veq kill a3f9",
         "end evil.exe (pid 12), x\xE2\x80\xB9U+202E\xE2\x80\xBA" "exe.exe, the program that put its code into Chrome "
         "(Chrome keeps running, still cut off)"},
        {"veq resume a3f9", "not sure: let evil.exe (pid 12), x\xE2\x80\xB9U+202E\xE2\x80\xBA" "exe.exe run again and "
                            "give Chrome its internet back (nothing gets trusted)"}}},
      {"kept running, injector killed", with([&](Alert& a) {
         // The injector is already dead, so just the browser's blocked internet is left to give
         // back.
         a.Verdict.KeepRunning = true;
         a.Process->Image = "C:\\x\\msedge.exe";
         a.Actions = {did("freeze", true, injected), did("block-program"), did("kill")};
       }),
       {{"veq resume a3f9", "give Edge its internet back (nothing gets trusted)"}}},
      {"kept running, killed, block failed", with([&](Alert& a) {
         // The block failed and the injector was killed, so there is nothing to resume; the
         // isolation still has to be lifted.
         a.Verdict.KeepRunning = true;
         a.Actions = {did("freeze", true, injected), did("block-program", false), did("kill"), did("isolate")};
       }),
       {release}},
  };
  for (const auto& c : cases) EXPECT_EQ(NextSteps(c.a), c.want) << c.name;
}

TEST(InjectorNames, FromTheFreeze) {
  Alert a;
  EXPECT_TRUE(InjectorNames(a).empty());
  // The first three are passed over: a freeze that failed, an action that isn't a freeze, and a
  // freeze without the expected wording. The fourth supplies the names, and the fifth is never
  // reached.
  a.Actions = {did("freeze", false, "the program that put its code in: failed.exe"),
               did("kill", true, "the program that put its code in: kill.exe"),
               did("freeze", true, "tree of 2"),
               did("freeze", true, "the program that put its code in: a.exe (pid 7), b.exe"),
               did("freeze", true, "the program that put its code in: later.exe")};
  // The extra brackets are needed because braces don't shield a comma from the macro.
  EXPECT_EQ(InjectorNames(a), (std::vector<std::string>{"a.exe (pid 7)", "b.exe"}));
  // The text after the semicolon has a comma of its own. Cutting must come before splitting, or
  // "really" would be returned as a second name.
  a.Actions = {did("freeze", true, "the program that put its code in: one.exe; and more, really")};
  EXPECT_EQ(InjectorNames(a), std::vector<std::string>{"one.exe"});
}

TEST(SignatureWord, Table) {
  EXPECT_EQ(SignatureWord(nullptr), "");
  // An empty optional must behave like a null pointer and give no words.
  EXPECT_EQ(SignatureWord(std::optional<provenance::Result>()), "");
  provenance::Result r;
  // A default result means that no signature was found, which does get words, unlike having no
  // result.
  EXPECT_EQ(SignatureWord(&r), "not signed");
  r.Signed = true;
  EXPECT_EQ(SignatureWord(&r), "its signature doesn't check out");
  r.Valid = true;
  r.Signer = "Evil\xE2\x80\x8B Corp";
  EXPECT_EQ(SignatureWord(&r), "signed by Evil\xE2\x80\xB9U+200B\xE2\x80\xBA Corp");
}

TEST(HostedText, LinesAndNotes) {
  const provenance::Result good = sig(true, true, "Good Corp");
  const provenance::Result unsigned_{};
  const std::string link = "it's reached through a link, so VEQ didn't follow it";
  // Each row gives the target, then its label, noun, full line and short line. Several rows carry
  // a good signature that must not show up, because a note takes its place: the address, the bait
  // and the missing file. The Control Panel row has a Via that must be left out, while the DLL row
  // shows its own.
  struct Case {
    Hosted h;
    std::string label, noun, line, shortLine;
  } cases[] = {
      {{.Kind = "dll", .Path = "C:\\Users\\ann\\x.dll", .Entry = "Start", .Via = "advpack.dll,RegisterOCX",
        .Signature = good},
       "Ran this DLL", "DLL",
       "Ran this DLL: C:\\Users\\ann\\x.dll, function Start, through advpack.dll,RegisterOCX (signed by Good Corp)",
       "Ran this DLL: x.dll (signed by Good Corp)"},
      {{.Kind = "cpl", .Path = "C:\\Windows\\System32\\desk.cpl", .Via = "shell32.dll,Control_RunDLL",
        .Signature = unsigned_},
       "Ran this Control Panel add-on", "DLL",
       "Ran this Control Panel add-on: C:\\Windows\\System32\\desk.cpl (not signed)",
       "Ran this Control Panel add-on: desk.cpl (not signed)"},
      {{.Kind = "com", .CLSID = "{1}\xE2\x80\xAE"}, "Ran the COM object {1}\xE2\x80\xB9U+202E\xE2\x80\xBA", "DLL",
       "Ran the COM object {1}\xE2\x80\xB9U+202E\xE2\x80\xBA (VEQ couldn't tell which file that is)",
       "Ran the COM object {1}\xE2\x80\xB9U+202E\xE2\x80\xBA"},
      {{.Kind = "url", .Path = "https://evil.example/x", .Via = "url.dll,OpenURL", .Signature = good},
       "Was told to run what's at", "File",
       "Was told to run what's at: https://evil.example/x, through url.dll,OpenURL (on the internet: VEQ didn't "
       "fetch it)",
       "Was told to run what's at: https://evil.example/x"},
      {{.Kind = "code", .Via = "mshtml.dll,RunHTMLApplication", .Code = "alert(1)"},
       "Ran code written into its command line", "File",
       "Ran code written into its command line: alert(1) (through mshtml.dll,RunHTMLApplication)",
       "Ran code written into its command line"},
      {{.Kind = "code"}, "Ran code written into its command line", "File", "Ran code written into its command line",
       "Ran code written into its command line"},
      {{.Kind = "script", .Path = "\\\\srv\\share\\x.vbs", .Remote = true}, "Ran this script", "Script",
       "Ran this script: \\\\srv\\share\\x.vbs (on another computer (or not a plain file): VEQ didn't look at it)",
       "Ran this script: x.vbs"},
      {{.Kind = "script", .Path = "C:\\Users\\ann\\seed.txt", .Bait = "wallet", .Signature = good}, "Ran this script",
       "Script", "Ran this script: C:\\Users\\ann\\seed.txt (that's one of VEQ's baits)",
       "Ran this script: one of VEQ's baits"},
      {{.Kind = "file", .Path = "C:\\x.hta", .Missing = true, .Signature = good}, "Was told to open", "File",
       "Was told to open: C:\\x.hta (it isn't there now: deleted since, or not a file at all)",
       "Was told to open: x.hta"},
      {{.Kind = "dll", .Path = "C:\\Windows\\System32\\x.dll", .Skip = link, .LinkedBefore = "C:\\Linked"},
       "Ran this DLL", "DLL",
       "Ran this DLL: C:\\Windows\\System32\\x.dll (" + link +
           "). Windows looks in C:\\Linked first, a link VEQ didn't follow: the DLL it ran may be one there instead",
       "Ran this DLL: x.dll"},
      {{.Kind = "dll", .Path = "C:\\Tools\\x.dll", .LinkedBefore = "C:\\Linked", .Signature = good}, "Ran this DLL",
       "DLL",
       "Ran this DLL: C:\\Tools\\x.dll (signed by Good Corp). Windows looks in C:\\Linked first, a link VEQ didn't "
       "follow: the DLL it ran may be one there instead",
       "Ran this DLL: x.dll (signed by Good Corp)"},
      {{.Kind = "dll", .Path = "x.dll", .Unchecked = true}, "Ran this DLL", "DLL", "Ran this DLL: x.dll",
       "Ran this DLL: x.dll"},
      {{.Kind = "other", .Path = "C:\\a\\b\xE2\x80\xAE.txt"}, "Ran", "File",
       "Ran: C:\\a\\b\xE2\x80\xB9U+202E\xE2\x80\xBA.txt", "Ran: b\xE2\x80\xB9U+202E\xE2\x80\xBA.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.h.Label(), c.label) << c.h.Kind;
    EXPECT_EQ(c.h.Noun(), c.noun) << c.h.Kind;
    // Called without a filter, so hidden characters in the paths come out as markers.
    EXPECT_EQ(c.h.Line(), c.line) << c.h.Kind;
    EXPECT_EQ(c.h.Short(), c.shortLine) << c.h.Kind;
  }

  // A caller's filter applies to the path, entry and code; the via is always made visible.
  Hosted h{.Kind = "dll", .Path = "C:\\x.dll", .Entry = "Go", .Via = "a\tb"};
  // Upper case makes it plain which parts the filter touched: the path and the entry change, while
  // the label and the Via keep their case.
  auto upper = [](std::string_view s) { return str::ToUpper(s); };
  EXPECT_EQ(h.Line(upper), "Ran this DLL: C:\\X.DLL, function GO, through a\xE2\x80\xB9U+0009\xE2\x80\xBA" "b");

  // Short is cut to 119 characters and "…".
  Hosted longOne{.Kind = "script", .Path = "C:\\" + std::string(130 - std::string("Ran this script: ").size(), 'n')};
  // The label with its colon and space is 17 characters, so 113 letters bring the text to 130, ten
  // over the limit.
  std::string s = longOne.Short();
  // 17 characters of label and 102 letters make the 119 that are kept; the ellipsis is the 120th.
  EXPECT_EQ(s, "Ran this script: " + std::string(119 - 17, 'n') + "\xE2\x80\xA6");
  // 17 and 103 make exactly 120, which must stay uncut. size() counts bytes, but the text is plain
  // ASCII, so the two agree.
  Hosted fits{.Kind = "script", .Path = "C:\\" + std::string(120 - 17, 'n')};
  EXPECT_EQ(fits.Short().size(), 120u);
}

TEST(StartChain, FromOldestToTheProgram) {
  // No process, and below a process without parents, both give an empty chain instead of the
  // program's name alone.
  EXPECT_TRUE(StartSteps(nullptr, "x.exe").empty());
  EXPECT_EQ(StartChain(nullptr, "x.exe"), "");
  Process p;
  EXPECT_EQ(StartChain(&p, "x.exe"), "");

  // The nearest parent comes first in the list and just before the program in the text. The older
  // one has ended, so its pid is printed and its image path isn't used, although it is filled in.
  p.Parents = {{4120, "C:\\Windows\\explorer.exe", "", false, ""}, {800, "C:\\Windows\\x.exe", "", true, ""}};
  EXPECT_EQ(StartChain(&p, "crack.exe"),
            "a program that has ended (pid 800) \xE2\x86\x92 explorer.exe (pid 4120) \xE2\x86\x92 crack.exe");

  // Also nearest first, so the steps come out as pids 40, 30, 20, 10 and then the program. Pid 30
  // hasn't exited but has no image path, which must count as ended too.
  p.Parents = {{10, "C:/Tools/cmd.exe", "", false, ""},
               {20, "C:\\Windows\\svchost.exe", "", false, ""},
               {30, "", "", false, ""},
               {40, "C:\\Windows\\a\xE2\x80\xAE.exe", "", false, ""}};
  auto steps = StartSteps(&p, "evil\tname.exe");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].Name, "a\xE2\x80\xB9U+202E\xE2\x80\xBA.exe");
  // A running program further up the chain gets no pid; below, pid 10 appears because it is the
  // direct parent.
  EXPECT_EQ(steps[0].PID, 0u);
  EXPECT_TRUE(steps[1].Ended);
  EXPECT_EQ(steps[1].PID, 30u);
  EXPECT_EQ(steps[2].Name, "svchost.exe");
  EXPECT_EQ(steps[2].PID, 0u);
  EXPECT_EQ(steps[3].Name, "cmd.exe");
  EXPECT_EQ(steps[3].PID, 10u);
  EXPECT_EQ(steps[4].Name, "evil\xE2\x80\xB9U+0009\xE2\x80\xBAname.exe");
}

TEST(SecurityNotes, Companies) {
  // The closing starts with a space because it is glued to the end of the last line.
  const std::string closing =
      " Security programs sometimes open files like this while they scan them. But a signed program can also be made "
      "to run someone else's code, so VEQ didn't let it go for that: you decide.";
  EXPECT_TRUE(SecurityNotes(nullptr).empty());
  EXPECT_TRUE(SecurityLines(nullptr).empty());

  Process p;
  p.Image = "C:\\Program Files\\Malwarebytes\\mbam.exe";
  // The double space must survive in the sentence and must not stop the company from being
  // recognised.
  p.Signature = sig(true, true, "Malwarebytes  Inc.");
  auto lines = SecurityLines(&p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "This program is signed by Malwarebytes  Inc. (Malwarebytes, a security company)." + closing);

  p.Signature.Valid = false;  // an invalid signature names no company
  EXPECT_TRUE(SecurityNotes(&p).empty());
  // Put back, so that the program counts again in the cases below.
  p.Signature.Valid = true;

  p.Hosted = Hosted{.Kind = "script", .Path = "C:\\x.js",
                    .Signature = sig(true, true, "ESET, spol. s r.o.")};
  // The first parent isn't signed by a security company and the second has ended, so neither
  // counts. The third is the one reported, and the fourth is never reached because the search
  // stops at the first match.
  p.Parents = {{1, "C:\\Windows\\explorer.exe", "", false, "Microsoft Windows"},
               {2, "C:\\x\\ekrn.exe", "", true, "ESET, spol. s r.o."},
               {3, "C:\\x\\SophosUI.exe", "", false, "Sophos Ltd"},
               {4, "C:\\x\\avp.exe", "", false, "Kaspersky Lab"}};
  auto notes = SecurityNotes(&p);
  // One note each for the program, what it ran and its nearest matching parent, in that order.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].Of, "program");
  EXPECT_EQ(notes[1].Of, "payload");
  EXPECT_EQ(notes[1].Noun, "script");
  EXPECT_EQ(notes[1].Vendor, "ESET");
  EXPECT_EQ(notes[2].Of, "parent");
  EXPECT_EQ(notes[2].Name, "SophosUI.exe");
  EXPECT_EQ(notes[2].Vendor, "Sophos");
  lines = SecurityLines(&p);
  ASSERT_EQ(lines.size(), 3u);
  // With three lines, the first two must end without the closing; it belongs to the last one.
  EXPECT_EQ(lines[0], "This program is signed by Malwarebytes  Inc. (Malwarebytes, a security company).");
  EXPECT_EQ(lines[1], "The script it ran is signed by ESET, spol. s r.o. (ESET, a security company).");
  EXPECT_EQ(lines[2], "Started by SophosUI.exe, which is signed by Sophos Ltd (Sophos, a security company)." + closing);

  // A DLL payload; a bait is not a payload.
  p.Hosted->Kind = "com";
  // A COM object is called a DLL. The note stores the noun in lower case, and the sentence has to
  // bring the capitals back.
  EXPECT_EQ(SecurityLines(&p)[1], "The DLL it ran is signed by ESET, spol. s r.o. (ESET, a security company).");
  p.Hosted->Bait = "wallet";
  // The bait takes away the note on what was run; the ones on the program and its parent stay.
  EXPECT_EQ(SecurityNotes(&p).size(), 2u);
}

TEST(TextRecords, JSON) {
  ChainStep ended;
  ended.PID = 800;
  ended.Ended = true;
  // The empty name is left out instead of written as "". The next record shows the same for a zero
  // pid and a false flag.
  EXPECT_EQ(jsonx::Marshal(ended), R"({"pid":800,"ended":true})");
  ChainStep named;
  named.Name = "crack.exe";
  EXPECT_EQ(jsonx::Marshal(named), R"({"name":"crack.exe"})");
  SecurityNote n;
  n.Of = "program";
  n.Signer = "S";
  n.Vendor = "V";
  // The noun and name are left out when empty. The other three fields aren't marked that way, and
  // the order follows VisitFields.
  EXPECT_EQ(jsonx::Marshal(n), R"({"of":"program","signer":"S","vendor":"V"})");
}

// Covers both slashes, a drive without one, and the edges: an empty path gives ".", a bare drive
// its root, and a trailing slash an empty name.
TEST(BaseName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\a\\b.exe", "b.exe"}, {"C:/a/b.exe", "b.exe"}, {"b.exe", "b.exe"}, {"C:b.exe", "b.exe"},
      {"", "."},                 {"C:", "\\"},            {"C:\\a\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace veq::alerts
