/*
 * Checks the alert store from the JSON of one record up to two processes writing the same file.
 * The JSON tests build a full, a sparse and a minimal alert and compare their encoding byte for
 * byte with golden files, so a new or renamed field needs both sides changed. The StoreTest cases
 * write alerts through Save, or raw bytes past it with put, and read them back through Load, List,
 * Summary and Tally. One of them starts this same binary again as a child that saves as the
 * service while the parent answers. The Merge, Answers and AlertOps tests work on records in
 * memory.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "alerts/alerts.h"
#include "alerts/internal.h"
#include "base/fmtx.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::alerts {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// Sets just the four common fields; a caller that needs Catalog, ID, Unknown or Unchecked sets
// them on the result afterwards.
provenance::Result sig(bool isSigned, bool valid, std::string signer, std::string error = "") {
  provenance::Result r;
  r.Signed = isSigned;
  r.Valid = valid;
  r.Signer = std::move(signer);
  r.Error = std::move(error);
  return r;
}

// An unchecked signature is more than an unsigned one: Unknown and Unchecked are set on top of the
// error text, so both extra fields reach the golden file.
provenance::Result unchecked() {
  provenance::Result r = sig(false, false, "", "not checked: it isn't there");
  r.Unknown = true;
  r.Unchecked = "gone";
  return r;
}

// The offset is in seconds east of UTC, so 3600 is +01:00; it changes how the time is written, not
// the instant.
veq::Time at(std::int64_t sec, std::int32_t nsec = 0, std::int32_t offset = 0) {
  return veq::Time::FromUnix(sec, nsec, offset);
}

// An alert with every record and every field set.
Alert fullAlert() {
  // The id's digits match the time below: 1773479702 is 09:15:02 UTC, and with the offset of 3600
  // it reads 10:15:02, as in 101502.
  Alert a;
  a.ID = "20260314-101502-a3f9";
  a.Time = at(1773479702, 123400000, 3600);
  a.Kind = "read";
  a.Tier = "critical";
  a.Title = "A program read your browser passwords";
  a.Summary = "It read the bait.";
  a.Learning = true;
  a.Test = true;
  // The two hits differ in zone and fraction: one at +01:00 with a tenth of a second, one at UTC
  // with whole seconds, so both forms of a time are encoded.
  a.Baits = {{"chrome-login", "Chrome passwords", "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Login Data",
              "read", at(1773479702, 100000000, 3600)},
             {"wallet", "Exodus wallet", "C:\\Users\\ann\\AppData\\Roaming\\Exodus\\seed.seco", "write",
              at(1773479703, 0, 0)}};
  Process p;
  p.PID = 4120;
  p.Image = "C:\\Users\\ann\\Downloads\\crack.exe";
  p.CommandLine = "\"C:\\Users\\ann\\Downloads\\crack.exe\" --silent";
  p.Dir = "C:\\Users\\ann\\Downloads";
  p.User = "PC\\ann";
  p.SHA256 = std::string(64, 'a');
  p.Signature = sig(true, false, "Evil Ltd", "bad digest");
  p.TooBig = true;
  p.Parents = {{800, "C:\\Windows\\explorer.exe", "explorer.exe", false, "Microsoft Windows"},
               {4, "", "", true, ""}};
  p.Connections = {{4120, "tcp", "10.0.0.2:50000", "1.2.3.4:443", "ESTABLISHED"}, {4121, "udp", "0.0.0.0:53", "", ""}};
  p.TreePIDs = {4120, 4121};
  p.Exited = true;
  p.Origin = origin::Origin{"C:\\Users\\ann\\Downloads\\crack.exe", "https://dl.example/crack.exe",
                            "https://forum.example/", ""};
  Hosted h;
  h.Kind = "dll";
  h.Path = "C:\\Users\\ann\\AppData\\Roaming\\x.dll";
  h.Entry = "Start";
  h.Via = "url.dll,OpenURL";
  h.Code = "alert(1)";
  h.CLSID = "{11111111-2222-3333-4444-555555555555}";
  h.Remote = true;
  h.Missing = true;
  h.Bait = "wallet";
  h.Skip = "not a plain file";
  h.LinkedBefore = "C:\\Linked";
  h.Unchecked = true;
  h.SHA256 = std::string(64, 'b');
  h.Signature = sig(true, true, "Good Corp");
  h.Signature->Catalog = true;
  h.Signature->ID = "cat-1";
  h.Origin = origin::Origin{"C:\\Users\\ann\\AppData\\Roaming\\x.dll", "", "", "Telegram"};
  // Both memory-only fields hold the word "never", and the golden test searches the encoded alert
  // for that word. No other value in this record may contain it, or that check fails for the wrong
  // reason.
  h.Cwd = "C:\\never\\stored";
  h.UserSID = "S-1-5-21-never-stored";
  p.Hosted = h;
  p.Modules = {{"C:\\Windows\\System32\\ntdll.dll", "", std::string(64, 'c'),
                sig(true, true, "Microsoft Windows")},
               {"C:\\Users\\ann\\x.dll", "it's reached through a link, so VEQ didn't follow it", "",
                unchecked()}};
  p.ModulesMore = 3;
  p.ModulesIncomplete = true;
  a.Process = p;
  a.Verdict.Tier = "critical";
  a.Verdict.Reasons = {"A program in your Downloads folder read the bait.", "unsigned"};
  a.Verdict.KeepRunning = true;
  a.Verdict.StartedBy = "explorer.exe";
  a.Actions = {{"freeze", true, "the program that put its code in: a.exe, b.exe; tree of 2", at(1773479702, 5, 3600)},
               {"kill", false, "", at(1773479710)}};
  a.LatencyMS = 12;
  a.DeliveryMS = 34;
  a.Instant = true;
  a.Status = "open";
  a.Note = "killed";
  Autopsy au;
  au.Started = at(1773479720);
  au.Finished = at(1773479780, 500000000);
  au.Answer = "read";
  au.Headline = "It read your passwords and sent them away";
  au.Summary = {"It read 2 stores."};
  au.Steps = {"Change your passwords."};
  au.Unsure = {"Whether it read cookies."};
  au.Leads = {"A webhook."};
  au.Sent = "sent";
  au.SentWhy = {"2 MB to 1.2.3.4"};
  au.Sends = {{4120, "C:\\x.exe", "svchost", "1.2.3.4:443", "evil.example", true, true, at(1773479700),
               at(1773479760), 2000000, 3, true, 1500000, at(1773479690)}};
  au.ProcessStart = at(1773479600);
  au.BaitAt = at(1773479702);
  au.Reads = {{"chrome", "Chrome", "browser", "C:\\Login Data", at(1773479701), 2, 4120, "C:\\x.exe",
               "the flight recorder saw it open it"}};
  au.Watched = {{"chrome", "Chrome", "browser", true, true, at(1773400000), "not installed"}};
  au.OpenFiles = {{"C:\\Users\\ann\\x.txt", 4120, "notes"}};
  au.Staged = {{"C:\\Temp\\out.zip", 4096, at(1773479750), true, "an archive", "zip",
                {{"passwords.txt", 100, "text"}, {"cookies.db", 2000, ""}}, 5, "C:\\ProgramData\\Tessivar\\evidence\\x"}};
  au.StagedWhere = {"C:\\Temp"};
  au.Unpacked = {{"C:\\Temp\\u", 4, 123456}};
  au.Left = {"a scheduled task"};
  au.Addresses = {{"discord-webhook", "https://discord.com/api/webhooks/1/x", "memory"}};
  // 1 << 30 is 1073741824, which still fits an int; a larger shift would need a 64-bit operand
  // before it is assigned.
  au.MemoryScanned = 1 << 30;
  au.AttackerWallet = "bc1qexample";
  au.WalletNote = "seen in memory";
  au.Evidence = "C:\\ProgramData\\Tessivar\\evidence\\20260314-101502-a3f9";
  au.MemoryImage = true;
  au.Notes = {"note"};
  au.Clients = {{"discord", "C:\\x\\index.js", "injected", "BetterDiscord", {"a.js"}, {"https://x"},
                 at(1773479000), true, "could not restore", "C:\\ev\\index.js", std::string(64, 'd'), at(1773479790)}};
  a.Autopsy = au;
  a.Mine = Mine{"pool.example:3333", "4Awallet", "XMRig/6.0"};
  a.Undone = at(1773480000);
  a.Ticks = {"0123456789ab", "ba9876543210"};
  a.Takedowns = {{"discord-webhook", "https://discord.com/api/webhooks/1/x", "rate-limited", "Discord asked to wait.",
                  at(1773479800), at(1773483400)}};
  return a;
}

// Every record present with every field empty: only the keys that are always written.
Alert sparseAlert() {
  Alert a;
  a.ID = "20260101-000000-0001";
  // Each list gets one default element because the lists are written with kOmit: an empty one
  // would leave no key, and the keys its records write when empty would not be seen.
  a.Baits = {BaitHit{}};
  a.Process = Process{};
  a.Process->Parents = {procinfo::Parent{}};
  a.Process->Connections = {procinfo::Conn{}};
  a.Process->Hosted = Hosted{};
  a.Process->Modules = {Module{}};
  a.Actions = {ActionResult{}};
  Autopsy au;
  au.Sends = {NetSend{}};
  au.Reads = {StoreRead{}};
  au.Watched = {StoreWatch{}};
  au.OpenFiles = {FileSeen{}};
  au.Staged = {Staged{}};
  au.Unpacked = {Unpacked{}};
  au.Addresses = {Address{}};
  au.Clients = {ClientFix{}};
  a.Autopsy = au;
  a.Mine = Mine{};
  a.Takedowns = {Takedown{}};
  return a;
}

// Opened in binary so that line ends are compared as stored. A file that can't be opened gives an
// empty string, not an error, so the golden test checks for empty text before it decodes.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(VEQ_PACKAGE_DIR) + "/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AlertJSON, GoldenRoundTrip) {
  for (const char* name : {"alert.json", "sparse.json", "minimal.json"}) {
    std::string golden = testdata(name);
    ASSERT_FALSE(golden.empty()) << name;
    auto a = Decode(golden);
    ASSERT_THAT(a, IsOk()) << name;
    // Decoding and encoding again must give the same bytes, which fails if a field is dropped,
    // reordered or written in another form, such as a time moved to another zone.
    EXPECT_EQ(Encode(*a), golden) << name;
  }
  // The golden files are what the record's fields give.
  EXPECT_EQ(Encode(fullAlert()), testdata("alert.json"));
  EXPECT_EQ(Encode(sparseAlert()), testdata("sparse.json"));
  Alert minimal;
  minimal.ID = "20260101-000000-0000";
  EXPECT_EQ(Encode(minimal), testdata("minimal.json"));
  // In-memory fields are never stored.
  EXPECT_EQ(Encode(fullAlert()).find("never"), std::string::npos);
}

TEST(AlertJSON, ReadsLoosely) {
  // Keys match whatever their case, at the top and in nested records, and unknown keys are skipped
  // even when they hold objects or lists. An alert file with extra fields therefore still loads.
  auto a = Decode(R"({
    "ID": "20260101-000000-0001", "KIND": "read", "Status": "open", "somethingNew": {"x": [1, 2]},
    "process": {"PID": 7, "IMAGE": "C:\\x.exe", "hosted": {"Kind": "url", "PATH": "https://x", "extra": true},
                "signature": {"SIGNED": true}},
    "verdict": {"Tier": "warn", "reasons": ["r"], "newFlag": true},
    "autopsy": {"answer": "read", "FINISHED": "2026-01-01T10:00:00.5+02:00"}
  })");
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->ID, "20260101-000000-0001");
  EXPECT_EQ(a->Kind, "read");
  EXPECT_EQ(a->Status, "open");
  ASSERT_TRUE(a->Process);
  EXPECT_EQ(a->Process->PID, 7u);
  EXPECT_EQ(a->Process->Image, "C:\\x.exe");
  EXPECT_TRUE(a->Process->Signature.Signed);
  ASSERT_TRUE(a->Process->Hosted);
  EXPECT_EQ(a->Process->Hosted->Kind, "url");
  EXPECT_EQ(a->Process->Hosted->Path, "https://x");
  EXPECT_EQ(a->Verdict.Tier, "warn");
  ASSERT_TRUE(a->Autopsy);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC. Midnight UTC that day is 1767225600, and eight hours
  // add 28800, which gives 1767254400.
  EXPECT_EQ(a->Autopsy->Finished, at(1767254400, 500000000, 7200));
  // A key that is absent is no error; its field keeps the default, here an empty list.
  EXPECT_TRUE(a->Baits.empty());

  // Being loose ends at the syntax and the types: cut-off text, a number where the id's text
  // belongs, and text that is not JSON each give an error.
  EXPECT_FALSE(Decode("{\"id\": \"x\", \"time\": 5"));
  EXPECT_FALSE(Decode("{\"id\": 5}"));
  EXPECT_FALSE(Decode("not json"));
}

// ---- ids ----

TEST(AlertID, ShortAndNew) {
  // The cut is at the last dash, but a dash at position 0 does not count, so "-a3f9" comes back
  // whole. With a dash at the end, as in "x-", nothing follows and the short id is empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"20260314-101502-a3f9", "a3f9"}, {"a3f9", "a3f9"}, {"-a3f9", "-a3f9"}, {"x-", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortID(c.in), c.want) << c.in;

  // The time is written in its own zone.
  std::string id = NewID(at(1773479702, 999000000, -5 * 3600));
  // 8 digits of date, a dash, 6 of time, a dash and 4 random digits make 20.
  ASSERT_EQ(id.size(), 20u) << id;
  // The instant is 09:15:02.999 UTC, and five hours less is 04:15:02. The fraction is cut off, not
  // rounded up to 03.
  EXPECT_EQ(id.substr(0, 16), "20260314-041502-");
  EXPECT_TRUE(str::IsHex(id.substr(16)));
  // Lower case matters because IDShape refuses upper-case letters: an id with them could be
  // neither saved nor loaded.
  EXPECT_EQ(str::ToLower(id), id);
  // Two bytes of randomness: a handful of ids are not all the same.
  std::set<std::string> seen;
  // All eight ids share one time, so only the random digits can tell them apart. Two of the 65536
  // endings may still coincide, so the check asks for more than one distinct id, not for eight.
  for (int i = 0; i < 8; ++i) seen.insert(NewID(at(0)));
  EXPECT_GT(seen.size(), 1u);
}

// ---- the store ----

class StoreTest : public veq::testing::MachineRootFixture {
 protected:
  // The defaults make an open alert without a process, so it counts as open but offers no answers
  // until a test adds one.
  static Alert make(std::string id, std::string status = "open") {
    Alert a;
    a.ID = std::move(id);
    a.Kind = "read";
    a.Tier = "critical";
    a.Status = std::move(status);
    a.Title = "title of " + a.ID;
    return a;
  }
  // A failed ASSERT leaves only this helper. The test that called it is marked as failed but runs
  // on.
  void save(const Alert& a) {
    auto s = Save(a);
    ASSERT_THAT(s, IsOk());
  }
  // Writes straight into the folder, past Save's check of the id and its encoding. That is how
  // damaged files, wrong extensions and names that disagree with the id inside get there. The
  // folder is made first because a test may call this before any Save.
  void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(platform::MkdirAll(paths::AlertsDir()));
    ASSERT_TRUE(platform::WriteFile(winpath::Join({paths::AlertsDir(), name}), bytes));
  }
  // Keeps the order of the list, so a comparison also checks that the newest comes first.
  static std::vector<std::string> idsOf(const std::vector<Alert>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.ID);
    return out;
  }
};

TEST_F(StoreTest, SaveWritesTheFileAndLeavesNoTemporary) {
  Alert a = fullAlert();
  save(a);
  auto bytes = platform::ReadFile(file(a.ID));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Encode(a));
  auto entries = platform::ReadDir(paths::AlertsDir());
  ASSERT_TRUE(entries);
  // A single entry shows that the temporary file was renamed over the target and not left beside
  // it.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, a.ID + ".json");

  // With ".json" added, this id would name state.json one folder above the alerts, which is the
  // path checked below.
  Alert bad = make("..\\state");
  EXPECT_FALSE(Save(bad));
  EXPECT_FALSE(platform::Exists(winpath::Join({paths::DataDir(), "state.json"})));

  // What Load would refuse, Save refuses too: one alphabet for both.
  struct Case {
    std::string name, id;
  } refused[] = {
      {"empty", ""},
      {"control character", "20260101-100000-ab\x01"},
      {"device name", "CON"},
      {"wildcards", "20260101-*?<>|"},
      {"trailing dot", "20260101-100000-ab12."},
      {"upper case", "20260101-100000-AB12"},
      {"too long", std::string(65, '1')},
  };
  for (const auto& c : refused) {
    // One alert is already stored, and an empty text begins every id, so Load would find that
    // alert here and succeed.
    if (!c.id.empty()) {
      EXPECT_FALSE(Load(c.id)) << c.name;  // empty text is a search of them all
    }
    // The 65 digits are all allowed characters, so that case fails on its length alone; the
    // others, apart from the empty id, each hold a character outside the alphabet.
    auto s = Save(make(c.id));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "alert id " + Quote(c.id) + " can't name a file") << c.name;
    EXPECT_FALSE(SaveFromService(make(c.id))) << c.name;
  }
  // Still the one file from the start: a refused save leaves neither an alert nor a temporary file
  // behind.
  EXPECT_EQ(platform::ReadDir(paths::AlertsDir())->size(), 1u);
}

TEST_F(StoreTest, LoadByIdTable) {
  // The ids are chosen to collide: the first is the beginning of the second, three share a day,
  // and two end in the same short id.
  for (const char* id : {"20260101-100000-ab12", "20260101-100000-ab123", "20260101-110000-cd34",
                         "20260102-090000-ee55", "20260103-090000-ee55"}) {
    save(make(id));
  }
  // Its name is a valid id, so it takes part in the matching although it can't be decoded. It is
  // the sixth match for the empty text in the table below.
  put("20260104-090000-dead.json", "{\"id\": ");  // damaged
  // A file outside the alerts folder that a hostile id would reach.
  ASSERT_TRUE(platform::WriteFile(winpath::Join({paths::DataDir(), "secret.json"}), Encode(make("secret"))));

  struct Case {
    std::string in;
    std::string wantID;  // "" when an error is expected
    std::string wantErr;
  } cases[] = {
      {"20260101-100000-ab12", "20260101-100000-ab12", ""},  // the full id beats the longer one
      {"cd34", "20260101-110000-cd34", ""},
      {"20260102", "20260102-090000-ee55", ""},
      {"ee55", "", "\"ee55\" matches 2 alerts; be more specific"},
      {"20260101", "", "\"20260101\" matches 3 alerts; be more specific"},
      {"9999", "", "no alert \"9999\""},
      {"CD34", "", "no alert \"CD34\""},  // case-sensitive
      {"..\\secret", "", "no alert \"..\\\\secret\""},
      {"../secret", "", "no alert \"../secret\""},
      {"a/b", "", "no alert \"a/b\""},
      {"C:\\Windows\\win.ini", "", "no alert \"C:\\\\Windows\\\\win.ini\""},
      {"secret", "", "no alert \"secret\""},
      {std::string(65, '1'), "", "no alert \"" + std::string(65, '1') + "\""},
      {"", "", "\"\" matches 6 alerts; be more specific"},
  };
  // A text matches an id that it begins or ends, and a full id wins before any counting. So
  // "20260101" meets three ids and fails, while "20260102" meets one and loads. Texts that do not
  // have the shape of an id get the same "no alert" words as an unknown one, so a path never shows
  // whether a file exists there.
  for (const auto& c : cases) {
    auto a = Load(c.in);
    if (c.wantID.empty()) {
      ASSERT_FALSE(a) << c.in;
      EXPECT_EQ(a.error().message(), c.wantErr) << c.in;
    } else {
      ASSERT_THAT(a, IsOk()) << c.in;
      EXPECT_EQ(a->ID, c.wantID) << c.in;
    }
  }
  // A damaged file is a decoding error, found by its short id too.
  EXPECT_FALSE(Load("20260104-090000-dead"));
  EXPECT_FALSE(Load("dead"));
}

TEST_F(StoreTest, LoadEmptyTextWithOneAlert) {
  // With nothing stored, the empty text matches no id and gives the plain "no alert" error.
  EXPECT_EQ(Load("").error().message(), "no alert \"\"");
  save(make("20260101-100000-0001"));
  // An empty text begins the only id there is, so the match is unique and the alert loads.
  auto a = Load("");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID, "20260101-100000-0001");
}

TEST_F(StoreTest, ListSkipsDamagedAndTemporaryFiles) {
  // Counting and listing before the first save must give empty results, not an error.
  auto none = List(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noCounts = Summary(nullptr);
  EXPECT_EQ(noCounts.Total, 0);
  EXPECT_EQ(noCounts.Open, 0);
  EXPECT_FALSE(noCounts.Latest);

  for (const char* id : {"20260101-000000-0001", "20260102-000000-0002", "20260103-000000-0003",
                         "20260104-000000-0004"}) {
    save(make(id));
  }
  // As the newest id it is tried first. List(3) must pass over it without using up one of its
  // three places.
  put("20260105-000000-0005.json", "{\"id\": \"20260105-000000-0005\", ");  // newest, damaged
  put("20260106-000000-0006.json.tmp", Encode(make("20260106-000000-0006")));
  put(".20260107-000000-0007.json.123.tmp", Encode(make("20260107-000000-0007")));
  put("notes.txt", Encode(make("20260108-000000-0008")));
  // The extension is compared with its case, so this file is not an alert even though its content
  // is.
  put("20260109-000000-0009.JSON", Encode(make("20260109-000000-0009")));

  auto three = List(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(idsOf(*three),
            (std::vector<std::string>{"20260104-000000-0004", "20260103-000000-0003", "20260102-000000-0002"}));
  // Zero or less means no limit: the four whole alerts come back, without the damaged one.
  auto all = List(-1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto listed = ids();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);  // the damaged one is an id, just not a loadable alert
}

TEST_F(StoreTest, LinksInTheFolderAreNotFollowed) {
  save(make("20260101-000000-0001"));
  // An alert-shaped file elsewhere, reached through a link planted in the folder.
  const std::string outside = winpath::Join({paths::DataDir(), "elsewhere.json"});
  ASSERT_TRUE(platform::WriteFile(outside, Encode(make("20260102-000000-0002"))));
  ASSERT_TRUE(platform::CreateSymlink(outside, file("20260102-000000-0002")));

  auto all = List(-1);
  ASSERT_TRUE(all);
  // The link's target is a whole alert whose id fits the name, so it is left out because it is a
  // link and not because of its content.
  EXPECT_EQ(idsOf(*all), std::vector<std::string>{"20260101-000000-0001"});
  // Refused by full id and by short id alike, while the plain file beside it still loads.
  EXPECT_FALSE(Load("20260102-000000-0002"));
  EXPECT_FALSE(Load("0002"));
  EXPECT_TRUE(Load("0001"));
}

TEST_F(StoreTest, SummaryOverManyAlerts) {
  // 510 alerts; the oldest 10 are open and blocked, so only the total sees them.
  config::State st;
  // The number is padded to six digits in the id, so ids sort in the order of i and "newest" means
  // the highest i. The middle part need not be a real time of day; only the shape counts.
  for (int i = 0; i < 510; ++i) {
    Alert a = make(fmt::format("20260101-{:06d}-{:04x}", i, i), i < 10 ? "open" : (i % 2 ? "open" : "noted"));
    a.Process = Process{.PID = static_cast<std::uint32_t>(100 + i), .Image = fmt::format("C:\\p\\{}.exe", i)};
    // The blocked path differs from the image in case and is held for another alert. It still
    // counts as cut off, since that looks at the program's path and not at who blocked it.
    if (i < 10 || i % 3 == 0) st.Blocked.push_back({fmt::format("C:\\P\\{}.EXE", i), "other", {}});
    save(a);
  }
  auto s = Summary(&st);
  EXPECT_EQ(s.Total, 510);
  // Newest 500 are i = 10..509: open when i is odd.
  int open = 0, cut = 0;
  // Odd numbers from 11 to 509 give 250 open alerts. Of those, the multiples of 3 run from 15 to
  // 507 in steps of 6, which gives 83 cut off.
  for (int i = 10; i < 510; ++i) {
    if (i % 2 == 0) continue;
    ++open;
    if (i % 3 == 0) ++cut;
  }
  EXPECT_EQ(s.Open, open);
  EXPECT_EQ(s.Waiting, open);  // each offers "trust"
  EXPECT_EQ(s.CutOff, cut);
  ASSERT_TRUE(s.Latest);
  // 509 is odd, so the newest alert is open and is itself the latest; a noted one would have been
  // passed over.
  EXPECT_EQ(s.Latest->ID, fmt::format("20260101-{:06d}-{:04x}", 509, 509));

  auto noState = Summary(nullptr);
  EXPECT_EQ(noState.Open, open);
  // Without a state nothing counts as waiting, although Answers alone would still offer "trust"
  // for these alerts with a null state.
  EXPECT_EQ(noState.Waiting, 0);
  EXPECT_EQ(noState.CutOff, 0);

  // A tally counts the same and keeps its reads of the newest 500 only; once the 20 newest are
  // gone, it keeps the 490 left.
  Tally t;
  auto kept = t.Count(&st);
  EXPECT_EQ(kept.Open, s.Open);
  EXPECT_EQ(kept.CutOff, s.CutOff);
  EXPECT_EQ(t.Kept(), 500u);
  for (int i = 490; i < 510; ++i) ASSERT_TRUE(platform::RemoveFile(file(fmt::format("20260101-{:06d}-{:04x}", i, i))));
  // 490 alerts now fit in the window of 500, so the ten oldest are read for the first time. Open
  // is 240 odd ones from 11 to 489 plus those ten, again 250.
  auto fewer = t.Count(&st);
  EXPECT_EQ(fewer.Total, 490);
  EXPECT_EQ(fewer.Open, Summary(&st).Open);
  EXPECT_EQ(t.Kept(), 490u);
}

TEST_F(StoreTest, TallyReadsAFileAgainOnlyOnceItsSizeOrTimeChanged) {
  const std::string id = "20260101-000000-0001";
  save(make(id));
  Tally t;
  EXPECT_EQ(t.Count(nullptr).Open, 1);
  // The standard library needs the real path of the file to read and set its write time, so the
  // store's path is translated first.
  auto host = platform::HostPath(file(id));
  ASSERT_TRUE(host);
  auto bytes = platform::ReadFile(file(id));
  ASSERT_TRUE(bytes);
  const auto written = std::filesystem::last_write_time(*host);
  // Other words of the same length, written back at the same time: what the tally read stands,
  // while a fresh count reads the new words.
  std::string same = str::ReplaceAll(*bytes, "\"open\"", "\"shut\"");
  // Guards the test itself: if the encoding wrote the status in another way, nothing would be
  // replaced and the checks below would prove nothing.
  ASSERT_NE(same, *bytes);
  ASSERT_TRUE(platform::WriteFile(file(id), same));
  // Must come after the write, which sets a new time. With the old time back and the length
  // unchanged, nothing the tally compares has moved.
  std::filesystem::last_write_time(*host, written);
  // Summary keeps nothing between calls, so it sees "shut", which is not open, while the tally
  // still answers from its earlier read.
  EXPECT_EQ(Summary(nullptr).Open, 0);
  EXPECT_EQ(t.Count(nullptr).Open, 1);
  // Another time, or another size, is read again.
  std::filesystem::last_write_time(*host, written + std::chrono::seconds(1));
  EXPECT_EQ(t.Count(nullptr).Open, 0);
  // One more newline changes the size alone, because the next line restores the time the last
  // count saw. JSON allows the trailing space, so the alert still decodes, now as open again.
  ASSERT_TRUE(platform::WriteFile(file(id), *bytes + "\n"));
  std::filesystem::last_write_time(*host, written + std::chrono::seconds(1));
  EXPECT_EQ(t.Count(nullptr).Open, 1);
}

// The service counts after every catch for hours: what the tally keeps of each alert stays out
// of the general heap, where it would pin pages among the catches' short-lived blocks.
TEST_F(StoreTest, TallyKeepsItsReadsOutOfTheGeneralHeap) {
  // The image paths are at least 25 characters, too long to be held inside a string object, so
  // their text has to come from the string's allocator.
  for (int i = 0; i < 100; ++i) {
    Alert a = make(fmt::format("20260101-{:06d}-{:04x}", i, i), "open");
    a.Process = Process{.PID = static_cast<std::uint32_t>(100 + i), .Image = fmt::format("C:\\Program Files\\P{}\\p.exe", i)};
    a.Verdict.Reasons = {"an unsigned program", "it read a bait"};
    save(a);
  }
  Tally t;
  // The heap is reached through a static function and is not owned by this tally, so it may
  // already hold other reads; only the growth from here on is compared.
  const std::size_t keptBefore = Tally::KeptReads::Heap().InUse();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Adds the bytes in use in malloc's arenas to those in blocks mapped on their own, so large
  // blocks are not overlooked. Sanitizers bring their own allocator, for which these figures do
  // not hold, so the measurement is compiled out there.
  auto general = [] {
    auto m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  };
  const std::int64_t before = general();
  EXPECT_EQ(t.Count(nullptr).Open, 100);
  // 16 << 10 is 16384 bytes, about 163 for each of the 100 alerts. The result of Count is a
  // temporary and already gone, so only what stays allocated after the count is measured.
  EXPECT_LT(general() - before, 16 << 10) << "the tally's reads are in the general heap";
#else
  EXPECT_EQ(t.Count(nullptr).Open, 100);
#endif
  EXPECT_EQ(t.Kept(), 100u);
  // 2000 bytes is the length of the 100 ids alone, at 20 characters each. Without this lower bound
  // the check above would also pass for a tally that kept nothing.
  EXPECT_GT(Tally::KeptReads::Heap().InUse() - keptBefore, 100u * 20);
}

TEST_F(StoreTest, SummaryCountsAsTheWholeAlertsDo) {
  // Every field the answers and the cut-off read, in turn; each alert also carries what the
  // counts skip (hits, actions, an autopsy, the process's modules).
  config::State st;
  std::vector<std::string> kinds = {"read", "miner", "clipper", "elevate", "write", "defender", "password", "x"};
  // The fields repeat at different intervals, so kinds, statuses, flags and holds meet in many
  // combinations. Of the 48 alerts, 10 are noted, 5 are resolved and 33 are open; a test alert
  // counts as open too.
  for (int i = 0; i < 48; ++i) {
    Alert a = make(fmt::format("20260101-{:06d}-{:04x}", i, i), i % 5 == 0 ? "noted" : (i % 7 == 0 ? "resolved" : "open"));
    a.Time = Time::FromUnix(1'767'225'600 + i);
    a.Kind = kinds[static_cast<std::size_t>(i) % kinds.size()];
    a.Test = i % 11 == 3;
    a.Verdict.KeepRunning = i % 6 == 1;
    a.Verdict.Host = i % 9 == 2;
    // Alerts 4, 17, 30 and 43 get no process, and 5, 22 and 39 get one without an image, the two
    // cases in which there is no program to answer about.
    if (i % 13 != 4) {
      a.Process = Process{.PID = static_cast<std::uint32_t>(100 + i), .Image = i % 17 == 5 ? "" : fmt::format("C:\\p\\{}.exe", i)};
      a.Process->Modules.push_back({.Path = "C:\\p\\lib.dll"});
    }
    a.Baits.push_back({.Path = "C:\\bait", .Access = "read"});
    a.AddAction("freeze", std::nullopt, "frozen");
    a.Autopsy = Autopsy{.Headline = "read", .Summary = {"a line"}};
    if (i % 4 == 0) {
      config::FrozenProcess f;
      // Alert 4 is both frozen and without a process, so the entry must not read the PID through
      // the empty optional.
      f.PID = a.Process ? a.Process->PID : 0;
      f.AlertID = a.ID;
      st.Frozen.push_back(f);
    }
    // Odd alerts are blocked for themselves, even ones for another. The first kind is held and can
    // be resumed; the second can only count as cut off.
    if (i % 3 == 0) st.Blocked.push_back({fmt::format("C:\\P\\{}.EXE", i), i % 2 ? a.ID : "other", {}});
    if (i == 30) {
      st.Isolation.emplace();
      st.Isolation->AlertID = a.ID;
    }
    save(a);
  }
  // 500 is the window Summary uses, and all 48 alerts fit in it, so counts over this list and from
  // Summary cover the same alerts.
  auto list = List(500);
  ASSERT_TRUE(list);
  for (const config::State* with : {static_cast<const config::State*>(&st), static_cast<const config::State*>(nullptr)}) {
    auto s = Summary(with);
    // CountsOf works on fully decoded alerts, while Summary may read fewer fields. A field the
    // answers need but the short read leaves out shows up here as a difference.
    Counts c = CountsOf(*list, with);
    EXPECT_EQ(s.Total, 48);
    EXPECT_EQ(s.Open, c.Open);
    EXPECT_EQ(s.Waiting, c.Waiting);
    EXPECT_EQ(s.CutOff, c.CutOff);
    ASSERT_TRUE(s.Latest);
    const Alert* latest = Latest(*list);
    ASSERT_TRUE(latest);
    EXPECT_EQ(s.Latest->ID, latest->ID);
    EXPECT_TRUE(s.Latest->Time.Equal(latest->Time));
    EXPECT_EQ(s.Latest->Status, latest->Status);
    // The latest is alert 47: it is open, and 47 % 11 is 3, so it is a test. The comparison
    // therefore checks a flag that is set, not two defaults.
    EXPECT_EQ(s.Latest->Test, latest->Test);
  }
  // Keeps the comparisons above from passing with zeros on both sides.
  EXPECT_GT(CountsOf(*list, &st).Waiting, 0);
  EXPECT_GT(CountsOf(*list, &st).CutOff, 0);
}

TEST_F(StoreTest, UpdateChangesUnderTheLock) {
  save(make("20260101-100000-ab12"));
  // The short id is enough; the alert is saved back under its full id, which the next Load uses.
  auto a = Update("ab12", [](Alert& x) {
    x.Status = "resolved";
    x.Note = "killed";
  });
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Status, "resolved");
  auto back = Load("20260101-100000-ab12");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Note, "killed");

  bool called = false;
  // The alert is looked up before the edit runs, so an id without a file gives Load's error and
  // the edit is not called.
  auto missing = Update("ffff", [&](Alert&) { called = true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no alert \"ffff\"");
  EXPECT_FALSE(called);

  // The file name is the id: a file that says otherwise inside is edited in place.
  Alert inner = make("20260103-000000-ffff");
  // The file's name says beef, but the id stored inside says ffff. Were the inner id used for
  // saving, the edit would go to a second file and leave the first unanswered.
  put("20260103-000000-beef.json", Encode(inner));
  auto edited = Update("beef", [](Alert& x) { x.Note = "answered"; });
  ASSERT_THAT(edited, IsOk());
  EXPECT_EQ(edited->ID, "20260103-000000-beef");
  auto onDisk = Load("20260103-000000-beef");
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->ID, "20260103-000000-beef");
  EXPECT_EQ(onDisk->Note, "answered");
  EXPECT_FALSE(platform::Exists(file("20260103-000000-ffff")));

  // A damaged file is left as it is.
  put("20260102-000000-dead.json", "{");
  // Decoding fails before the edit and before any save, so the bytes on disk stay the single brace
  // written above.
  EXPECT_FALSE(Update("dead", [&](Alert&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(*platform::ReadFile(file("20260102-000000-dead")), "{");
}

TEST_F(StoreTest, SaveFromServiceKeepsThePersonsAnswer) {
  Alert service = make("20260101-100000-ab12");
  service.Summary = "first";
  ASSERT_TRUE(SaveFromService(service));  // no file yet: saved as given

  // Only the disk copy gets the answer. The service's own copy stays open and without a note, as
  // it would in a process that has not read the file again.
  ASSERT_TRUE(Update("ab12", [](Alert& x) {
    x.Status = "resolved";
    x.Note = "you trusted this program";
    x.SetTick("k1", true);
  }));
  service.Summary = "second";
  ASSERT_TRUE(SaveFromService(service));
  auto a = Load("ab12");
  ASSERT_TRUE(a);
  // Each side gives its part: the summary comes from the service's newer copy, the status, note
  // and tick from the disk.
  EXPECT_EQ(a->Summary, "second");
  EXPECT_EQ(a->Status, "resolved");
  EXPECT_EQ(a->Note, "you trusted this program");
  EXPECT_EQ(a->Ticks, std::vector<std::string>{"k1"});

  // Without the lock it still saves, merged with the copy on disk.
  service.Summary = "third";
  auto noLock = [] { return Result<config::Unlock>(Fail("alerts lock: timed out")); };
  // A lock that can't be taken does not stop the save. The merge still runs, so an answer already
  // on disk survives even then.
  ASSERT_TRUE(saveFromService(service, noLock));
  a = Load("ab12");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Summary, "third");
  EXPECT_EQ(a->Status, "resolved");
  EXPECT_EQ(a->Note, "you trusted this program");

  // A damaged copy on disk is replaced by the service's.
  put("20260101-100000-ab12.json", "{\"id\": ");
  // Unlike Update, the service's save does not stop at a file it can't decode. There is nothing to
  // merge with, so its own copy is written as it stands, with status "open".
  ASSERT_TRUE(SaveFromService(service));
  a = Load("ab12");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "open");
}

// The other process of the test below: saves the service's copy over and over.
TEST(StoreChild, ServiceSavesInALoop) {
  // The variable carries the alert's id and marks the child. In an ordinary run it is unset and
  // the test is skipped.
  const char* id = std::getenv("VEQ_ALERTS_CHILD");
  if (!id) GTEST_SKIP() << "runs only as the child of StoreTest.AnswerNeverLostAcrossProcesses";
  Alert a;
  a.ID = id;
  a.Kind = "read";
  a.Tier = "critical";
  a.Status = "open";
  a.Process = Process{.PID = 1, .Image = "C:\\x.exe"};
  // The child's copy stays "open" in all 300 rounds and gains one action each time, so every save
  // would undo the parent's answer if it were not merged.
  for (int i = 1; i <= 300; ++i) {
    a.Summary = fmt::format("service pass {}", i);
    a.AddAction("freeze", std::nullopt, fmt::format("pass {}", i));
    auto s = SaveFromService(a);
    ASSERT_THAT(s, IsOk());
  }
}

TEST_F(StoreTest, AnswerNeverLostAcrossProcesses) {
  const std::string id = "20260101-100000-c0de";
  Alert first = make(id);
  save(first);

  // The first argument is the path of this test program, which is run again with a filter that
  // selects only the child's test.
  const std::string self = ::testing::internal::GetArgvs().at(0);
  // -1 stands for a child that has not ended. A zero from system means that the command ran and
  // its test did not fail.
  std::atomic<int> childStatus{-1};
  // jthreads: an ASSERT that leaves early still joins them.
  std::jthread child([&] {
    std::string cmd = "VEQ_ALERTS_CHILD=" + id + " '" + self +
                      "' --gtest_filter=StoreChild.ServiceSavesInALoop >/dev/null 2>&1";
    childStatus = std::system(cmd.c_str());
  });

  // Every read in the meantime finds a whole alert.
  std::atomic<int> damaged{0};
  // Loads without the lock while both processes write. This holds because each save replaces the
  // file by a rename, so a reader finds the old or the new file whole.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto a = Load(id);
      if (!a) ++damaged;
    }
  });

  // Wait until the child is saving, then answer while it goes on.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The alert saved above has no summary, so the first text there can only come from the child.
  // The deadline ends the wait if the child never starts saving.
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = Load(id);
    if (a && !a->Summary.empty()) break;
    std::this_thread::yield();
  }
  // Each round adds a tick of its own, so an update lost to the child's save shows as a count
  // below 20 at the end.
  for (int i = 0; i < 20; ++i) {
    auto a = Update(id, [&](Alert& x) {
      x.Status = "resolved";
      x.Note = "killed";
      x.SetTick(fmt::format("k{}", i), true);
    });
    ASSERT_THAT(a, IsOk());
  }
  // The child is joined first, so its status is final when checked and the reader covers all of
  // its saves.
  child.join();
  reader.request_stop();
  reader.join();
  EXPECT_EQ(childStatus.load(), 0);
  EXPECT_EQ(damaged.load(), 0);

  auto a = Load(id);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->Summary, "service pass 300");
  EXPECT_EQ(a->Status, "resolved");
  EXPECT_EQ(a->Note, "killed");
  EXPECT_EQ(a->Ticks.size(), 20u);
  // Each pass sends all earlier actions again. The merge must see them as the ones already on
  // disk: a missed match would leave more than 300.
  EXPECT_EQ(a->Actions.size(), 300u);
}

// ---- merging and answers ----

TEST(Merge, Table) {
  // Takes a fixed time, because the time is part of what makes two actions the same; AddAction
  // would stamp the present.
  auto act = [](std::string w, bool ok, std::string d, std::int64_t t) { return ActionResult{w, ok, d, at(t)}; };
  auto hit = [](std::string path, std::string access) { return BaitHit{"b", "n", path, access, at(1)}; };

  Alert disk, svc;
  disk.ID = svc.ID = "20260101-000000-0001";
  // With no copy on disk the service's alert comes back unchanged.
  EXPECT_EQ(Encode(Merge(nullptr, svc)), Encode(svc));

  struct Case {
    std::string diskStatus, diskNote, svcStatus, svcNote, wantStatus, wantNote;
  } cases[] = {
      {"resolved", "killed", "open", "service note", "resolved", "killed"},
      {"noted", "", "open", "", "open", ""},
      {"open", "disk note", "resolved", "service note", "resolved", "service note"},
      {"open", "disk note", "resolved", "", "resolved", "disk note"},
      {"resolved", "", "open", "service note", "resolved", ""},
  };
  // "resolved" on disk wins together with its note, even an empty one, as in the last row. "noted"
  // on disk is no answer and gives way to the service's "open". When the service resolves the
  // alert its note is used, and the disk's note stays only where the service has none.
  for (const auto& c : cases) {
    disk.Status = c.diskStatus;
    disk.Note = c.diskNote;
    svc.Status = c.svcStatus;
    svc.Note = c.svcNote;
    Alert m = Merge(&disk, svc);
    EXPECT_EQ(m.Status, c.wantStatus) << c.diskStatus << "/" << c.svcStatus;
    EXPECT_EQ(m.Note, c.wantNote) << c.diskStatus << "/" << c.svcStatus;
  }

  disk = Alert{};
  svc = Alert{};
  svc.Kind = "read";
  svc.Summary = "service";
  disk.Kind = "write";
  disk.Summary = "disk";
  svc.Actions = {act("freeze", true, "d", 10), act("block-program", true, "", 11)};
  // Only the first entry equals one of the service's. The two kills are both kept, and the failed
  // freeze differs in its outcome, so two service actions and three from the disk make five.
  disk.Actions = {act("freeze", true, "d", 10), act("kill", true, "", 12), act("kill", true, "", 12),
                  act("freeze", false, "d", 10)};
  svc.Baits = {hit("C:\\Users\\Ann\\Login Data", "read")};
  // The first path differs from the service's hit in case alone and is the same hit. The second
  // has the same path but another access, so it is added.
  disk.Baits = {hit("c:\\users\\ann\\login data", "read"), hit("C:\\Users\\Ann\\Login Data", "write")};
  disk.Ticks = {"a", "b"};
  disk.Takedowns = {{"telegram-bot", "123:abc", "deleted", "gone", at(5), {}}};
  svc.Ticks = {"c"};
  disk.Undone = at(99);
  Alert m = Merge(&disk, svc);
  EXPECT_EQ(m.Kind, "read");
  EXPECT_EQ(m.Summary, "service");
  ASSERT_EQ(m.Actions.size(), 5u);
  EXPECT_EQ(m.Actions[0].Action, "freeze");
  EXPECT_EQ(m.Actions[1].Action, "block-program");
  EXPECT_EQ(m.Actions[2].Action, "kill");
  EXPECT_EQ(m.Actions[3].Action, "kill");  // duplicates within the disk copy stay
  EXPECT_FALSE(m.Actions[4].OK);
  ASSERT_EQ(m.Baits.size(), 2u);
  EXPECT_EQ(m.Baits[1].Access, "write");
  // The ticks are not joined: the disk's list replaces the service's, and "c" is gone. A joined
  // list would bring back a step the person had unticked.
  EXPECT_EQ(m.Ticks, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(m.Takedowns.size(), 1u);
  EXPECT_EQ(m.Undone, at(99));

  // A later, separate freeze on disk is an action of its own, not the service's earlier one.
  disk.Actions = {act("freeze", true, "d", 10), act("freeze", true, "d", 20)};
  // Both freezes on disk succeeded with the same words; only the time tells them apart. The one at
  // 10 is matched, the one at 20 is added.
  svc.Actions = {act("freeze", true, "d", 10)};
  m = Merge(&disk, svc);
  ASSERT_EQ(m.Actions.size(), 2u);
  EXPECT_EQ(m.Actions[1].Time, at(20));
  disk.Actions = {};
  svc.Actions = {};

  // The autopsy: the disk's when the service has none; the disk's evidence folder is kept.
  disk.Autopsy = Autopsy{.Answer = "read", .Evidence = "C:\\ev", .MemoryImage = true};
  m = Merge(&disk, svc);
  ASSERT_TRUE(m.Autopsy);
  EXPECT_EQ(m.Autopsy->Answer, "read");
  // The service's autopsy replaces the disk's, but it names no evidence folder, so the folder and
  // its memory-image flag are both carried over.
  svc.Autopsy = Autopsy{.Answer = "no-sign"};
  m = Merge(&disk, svc);
  EXPECT_EQ(m.Autopsy->Answer, "no-sign");
  EXPECT_EQ(m.Autopsy->Evidence, "C:\\ev");
  EXPECT_TRUE(m.Autopsy->MemoryImage);
  // With a folder of its own the service keeps its own flag too. Folder and flag go together, or
  // the flag would speak of an image in the wrong folder.
  svc.Autopsy->Evidence = "C:\\own";
  m = Merge(&disk, svc);
  EXPECT_EQ(m.Autopsy->Evidence, "C:\\own");
  EXPECT_FALSE(m.Autopsy->MemoryImage);
}

TEST(Answers, Table) {
  const std::string id = "20260101-000000-0001";
  // Each state holds PID 1 or C:\x.exe for the id above, the values the alert helper fills in;
  // change one and the other must follow. The isolated state also freezes the process.
  config::State frozen, blocked, isolated, none;
  frozen.Frozen.push_back({1, 0, "", id, {}});
  blocked.Blocked.push_back({"C:\\x.exe", id, {}});
  isolated.Isolation = config::Isolation{{}, id, "wfp"};
  isolated.Frozen.push_back({1, 0, "", id, {}});

  auto alert = [&](std::string kind, std::string status = "open") {
    Alert a;
    a.ID = id;
    a.Kind = std::move(kind);
    a.Status = std::move(status);
    a.Process = Process{.PID = 1, .Image = "C:\\x.exe"};
    return a;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    Alert a;
    const config::State* st;
    V want;
  };
  Alert resolved = alert("read", "resolved");
  Alert test = alert("read");
  test.Test = true;
  Alert noProcess = alert("read");
  noProcess.Process.reset();
  Alert noImage = alert("read");
  noImage.Process->Image = "";
  Alert keep = alert("read");
  keep.Verdict.KeepRunning = true;
  Alert host = alert("read");
  host.Verdict.Host = true;
  Alert other = alert("tamper");
  // A program frozen or blocked for this alert offers "kill" and "resume"; one that is to keep
  // running offers "kill" only when frozen. "trust" needs a read, defender or clipper alert here,
  // and falls away for a host or a program to keep running. "release" follows from isolation
  // alone, so it remains even without an image. Resolved alerts, tests and the tamper kind offer
  // nothing.
  std::vector<Case> cases = {
      {"frozen read", alert("read"), &frozen, {"kill", "resume", "trust"}},
      {"read, nothing held", alert("read"), &none, {"trust"}},
      {"read, no state", alert("read"), nullptr, {"trust"}},
      {"resolved", resolved, &frozen, {}},
      {"test", test, &frozen, {}},
      {"no process", noProcess, &frozen, {}},
      {"no image", noImage, &frozen, {}},
      {"no image, isolated", noImage, &isolated, {"release"}},
      {"browser kept running, blocked only", keep, &blocked, {"resume"}},
      {"browser kept running, frozen", keep, &frozen, {"kill", "resume"}},
      {"host, blocked", host, &blocked, {"kill", "resume"}},
      {"host, nothing held", host, &none, {}},
      {"miner", alert("miner"), &frozen, {"kill", "resume"}},
      {"password, isolated", alert("password"), &isolated, {"kill", "resume", "release"}},
      {"defender", alert("defender"), &blocked, {"kill", "resume", "trust"}},
      {"clipper isolated", alert("clipper"), &isolated, {"kill", "resume", "trust", "release"}},
      {"other kind", other, &frozen, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Answers(c.a, c.st), c.want) << c.name;

  // Held for another alert does not count; cut off does.
  config::State elsewhere;
  // The path differs in case and slashes yet names the same program, and the entry belongs to
  // another alert.
  elsewhere.Blocked.push_back({"c:/X.EXE", "20260101-000000-9999", {}});
  Alert a = alert("read");
  EXPECT_EQ(Answers(a, &elsewhere), V{"trust"});
  EXPECT_TRUE(CutOff(a, &elsewhere));
  EXPECT_FALSE(CutOff(a, nullptr));
  // A test or resolved alert is not cut off, even though its program's path is on the blocked
  // list.
  EXPECT_FALSE(CutOff(test, &elsewhere));
  EXPECT_FALSE(CutOff(resolved, &elsewhere));

  std::vector<Alert> list = {alert("read", "noted"), alert("read"), test, resolved};
  Counts c = CountsOf(list, &elsewhere);
  // The plain read and the test alert are both open. Only the read still offers an answer and is
  // cut off, which gives 2, 1 and 1.
  EXPECT_EQ(c.Open, 2);
  EXPECT_EQ(c.Waiting, 1);
  EXPECT_EQ(c.CutOff, 1);
  ASSERT_TRUE(Latest(list));
  // The result points into the list and is valid only as long as the list lives and is not
  // changed.
  EXPECT_EQ(Latest(list), &list[1]);
  EXPECT_FALSE(Latest({alert("read", "noted")}));
}

// ---- operations on one alert ----

TEST(AlertOps, ActionsTicksTakedowns) {
  Alert a;
  a.AddAction("kill", Error("access denied"), "");
  a.AddAction("freeze", std::nullopt, " as is ");
  // The error's text is added after one space. With an empty detail, as for "kill", it stands
  // alone without a leading space, and a detail without an error is kept untrimmed.
  a.AddAction("block-program", Error("no filter"), "firewall:");
  ASSERT_EQ(a.Actions.size(), 3u);
  EXPECT_FALSE(a.Actions[0].OK);
  EXPECT_EQ(a.Actions[0].Detail, "access denied");
  EXPECT_EQ(a.Actions[1].Detail, " as is ");
  EXPECT_EQ(a.Actions[2].Detail, "firewall: no filter");
  EXPECT_FALSE(a.Actions[0].Time.IsZero());
  EXPECT_TRUE(a.Did("freeze"));
  // The kill was recorded but failed, so it does not count as done. "free" fails for another
  // reason: the word must match whole, not as the start of "freeze".
  EXPECT_FALSE(a.Did("kill"));
  EXPECT_FALSE(a.Did("free"));

  a.SetTick("x", true);
  a.SetTick("y", true);
  a.SetTick("x", true);
  EXPECT_EQ(a.Ticks, (std::vector<std::string>{"y", "x"}));
  a.SetTick("y", false);
  EXPECT_EQ(a.Ticks, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(a.Ticked("x"));
  EXPECT_FALSE(a.Ticked("y"));

  EXPECT_EQ(a.TakedownOf("v"), nullptr);
  a.SetTakedown({"telegram-bot", "v", "failed", "w", at(1), {}});
  a.SetTakedown({"discord-webhook", "u", "rate-limited", "w", at(1), at(2)});
  // The same value as the first entry, so it takes that place instead of being added; the list
  // stays at two.
  a.SetTakedown({"telegram-bot", "v", "deleted", "done", at(3), {}});
  ASSERT_EQ(a.Takedowns.size(), 2u);
  ASSERT_NE(a.TakedownOf("v"), nullptr);
  EXPECT_EQ(a.TakedownOf("v")->State, "deleted");
  EXPECT_TRUE(a.TakedownOf("v")->Done());
  EXPECT_FALSE(a.TakedownOf("u")->Done());
  EXPECT_TRUE((Takedown{.State = "already-gone"}).Done());
}

TEST(AlertOps, NamesAndKeys) {
  EXPECT_EQ(StepKey("  Change your passwords.\n"), StepKey("Change your passwords."));
  // The first 12 hex digits of the known SHA-256 of "abc". These keys are stored in an alert's
  // ticks, so a change in how they are made would orphan the ticks already saved.
  EXPECT_EQ(StepKey("abc"), "ba7816bf8f01");
  EXPECT_EQ(StepKey(""), "e3b0c44298fc");

  struct Case {
    std::string in, want;
  } browsers[] = {
      {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "Chrome"},
      {"C:/x/MSEDGE.EXE", "Edge"},
      {"brave-browser", "Brave"},
      {"Google Chrome", "Chrome"},
      {"firefox-esr", "Firefox"},
      {"C:\\x\\Vivaldi.exe", "Vivaldi.exe"},
      {"opera", "opera"},
  };
  // A known browser word inside the name is enough, in any case and with either slash. Other names
  // lose their folder but keep their case and extension.
  for (const auto& c : browsers) EXPECT_EQ(BrowserName(c.in), c.want) << c.in;

  Alert a;
  // The name falls back step by step: a fixed name without a process, the system's name for PID 4
  // without an image, then "unknown process", and the file name once an image is set.
  EXPECT_EQ(a.ExeName(), "VEQ");
  a.Process = Process{.PID = 4};
  EXPECT_EQ(a.ExeName(), "System (kernel / network share)");
  a.Process->PID = 5;
  EXPECT_EQ(a.ExeName(), "unknown process");
  a.Process->Image = "C:\\Users\\ann\\Downloads\\crack.exe";
  EXPECT_EQ(a.ExeName(), "crack.exe");

  EXPECT_TRUE(Mine{}.Lines().empty());
  // The pool gives no line, so a mine with only a pool has none.
  EXPECT_EQ((Mine{"pool", "4A", "XMRig"}.Lines()), (std::vector<std::string>{"Wallet it mines for: 4A", "Miner: XMRig"}));
  // The miner chooses its own name, so a control character in it is spelled out as U+001B and
  // can't act as a terminal command.
  EXPECT_EQ((Mine{"pool", "", "XMRig\x1b[2J"}.Lines()),
            (std::vector<std::string>{"Miner: XMRig\xE2\x80\xB9U+001B\xE2\x80\xBA[2J"}));

  // The base case passes every condition of File, so each change below is alone responsible for
  // turning it false.
  Hosted h{.Kind = "dll", .Path = "C:\\x.dll"};
  EXPECT_TRUE(h.File());
  for (auto change : std::vector<std::function<void(Hosted&)>>{
           [](Hosted& x) { x.Path = ""; }, [](Hosted& x) { x.Remote = true; }, [](Hosted& x) { x.Missing = true; },
           [](Hosted& x) { x.Unchecked = true; }, [](Hosted& x) { x.Skip = "why"; },
           [](Hosted& x) { x.Bait = "b"; }, [](Hosted& x) { x.Kind = "url"; }, [](Hosted& x) { x.Kind = "code"; }}) {
    // A fresh copy for each change; on a shared one the first change would already make all later
    // checks pass.
    Hosted y = h;
    change(y);
    EXPECT_FALSE(y.File());
  }
}

}  // namespace
}  // namespace veq::alerts
