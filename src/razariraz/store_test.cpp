// The list store: the list-file codec, when a list is due and sane, downloads from a local HTTPS
// mirror that the machine's hosts file and trusted roots lead to, and the index kept whole by
// two processes updating at once.
#include "razariraz/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>

#include "base/sha256.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/linux/model.h"
#include "platform/testing/child_process.h"
#include "platform/testing/fork_child.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using veq::testing::HttpsServer;
using veq::testing::WaitFor;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

Time at(std::int64_t unix) { return Time::FromUnix(unix); }
constexpr std::int64_t kNow = 1750000000;
constexpr std::int64_t kMin = 60, kHour = 3600, kDay = 86400;

// ---- the list-file codec ----

std::vector<std::uint64_t> ascending(std::size_t n, std::uint64_t from = 1) {
  std::vector<std::uint64_t> v(n);
  // Steps of 3 keep the values strictly rising: ascending(3) gives 1, 4, 7. A second list needs a
  // `from` beyond the first one's end if the two must share no hash.
  for (std::size_t i = 0; i < n; ++i) v[i] = from + 3 * i;
  return v;
}

// What one pass over a list file showed. Damage with `opened` false was found by Open; damage with
// `opened` true came out only while blocks were being read.
struct Read {
  std::vector<std::size_t> blocks;  // the sizes of the blocks handed out
  std::vector<std::uint64_t> hashes;
  bool opened = false;
  bool damaged = false;
};

// Runs the codec over bytes in memory. The callback copies as much as the buffer holds and moves
// `pos` on, so it gives 0 once the bytes are used up. It refers to `pos` and `bytes`, which
// outlive the ListFile made here.
Read readAll(const std::string& bytes) {
  Read r;
  std::size_t pos = 0;
  auto f = ListFile::Open("src", static_cast<std::int64_t>(bytes.size()), [&](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf.data());
    pos += n;
    return n;
  });
  if (!f) {
    // Compared with the full message, so an Open that fails for another reason leaves both flags
    // false and the open cases below fail instead of passing by accident.
    r.damaged = f.error().message() == "src: the list file is damaged";
    return r;
  }
  r.opened = true;
  // An empty block ends the loop both at the end of the list and at damage. That is why err() is
  // asked afterwards: it alone tells the two apart.
  for (auto b = (*f)->next(); !b.empty(); b = (*f)->next()) {
    r.blocks.push_back(b.size());
    r.hashes.insert(r.hashes.end(), b.begin(), b.end());
  }
  EXPECT_TRUE((*f)->next().empty());
  r.damaged = (*f)->err().has_value();
  return r;
}

TEST(ListFile, ReadsWhatWasWrittenAndFindsDamage) {
  // 9000 hashes make two blocks, 8192 and 808, so damage can be put in the second one while the
  // first stays good.
  auto big = ascending(9000);
  std::string good = EncodeList(big);
  ASSERT_EQ(good.size(), 48 + 8 * big.size());
  Read whole = readAll(good);
  EXPECT_TRUE(whole.opened && !whole.damaged);
  EXPECT_THAT(whole.blocks, ElementsAre(8192u, 808u));
  EXPECT_EQ(whole.hashes, big);

  Read empty = readAll(EncodeList({}));
  EXPECT_TRUE(empty.opened && !empty.damaged && empty.hashes.empty()) << "48 bytes: an intact empty list";
  Read equal = readAll(EncodeList(std::vector<std::uint64_t>{5, 5, 7}));
  EXPECT_FALSE(equal.damaged) << "equal neighbours are allowed";

  auto descending = big;
  // Index 8500 is the 309th hash of the second block. The list is encoded after this change, not
  // patched afterwards, so the first block still comes out and the order gives the damage away.
  descending[8500] = 0;  // lower than the one before it, in the second block
  std::string resealed = EncodeList(descending);
  Read desc = readAll(resealed);
  EXPECT_TRUE(desc.damaged);
  EXPECT_THAT(desc.blocks, ElementsAre(8192u)) << "the block holding the descent is withheld";

  std::string wrongDigest = good;
  // One flipped bit leaves the size and the count as they were, so Open accepts the file and both
  // blocks are handed out. A caller therefore has to ask err() after the last block before relying
  // on the hashes it got.
  wrongDigest.back() ^= 1;
  Read digest = readAll(wrongDigest);
  EXPECT_TRUE(digest.damaged);
  EXPECT_THAT(digest.blocks, ElementsAre(8192u, 808u)) << "found only after the last block";

  std::string countOff = EncodeList(ascending(2));
  // The count now says 3 while the file still holds 2 hashes: 48 + 16 = 64 bytes, where 3 would
  // need 72.
  countOff[8] = 3;
  struct Case {
    std::string name, bytes;
  } atOpen[] = {
      {"40 bytes", good.substr(0, 40)},
      {"49 bytes", EncodeList({}) + "x"},
      {"count against size", countOff},
      {"magic", "VEQNS2" + good.substr(6)},
  };
  for (const auto& c : atOpen) {
    SCOPED_TRACE(c.name);
    Read r = readAll(c.bytes);
    EXPECT_FALSE(r.opened);
    EXPECT_TRUE(r.damaged);
  }
}

// ---- when a list is due, and whether a download is plausible ----

TEST(Store, WhenAListIsDue) {
  SourceState fresh;
  fresh.Count = 100;
  fresh.TLDs = {{"com", 100}};
  struct Case {
    std::string name;
    SourceState st;
    bool due;
  };
  // Builds a state from ages in seconds before kNow. A negative age leaves that time unset, so
  // with(-1, -1, 0) is a source never fetched and never tried.
  auto with = [&](std::int64_t fetchedAgo, std::int64_t triedAgo, std::int64_t count = 100, bool tlds = true) {
    SourceState s = fresh;
    s.Count = count;
    if (!tlds) s.TLDs.clear();
    if (fetchedAgo >= 0) s.Fetched = at(kNow - fetchedAgo);
    if (triedAgo >= 0) s.LastTry = at(kNow - triedAgo);
    return s;
  };
  // With no copy, a failed try holds the next one off at 5 minutes but no longer at 11; with an
  // old copy, at 30 minutes but not at 61. An age of exactly 24 hours is already due. A missing
  // TLD summary makes even a fresh copy due, yet a recent try still holds it back.
  Case cases[] = {
      {"never tried", with(-1, -1, 0), true},
      {"no copy, failed 5 minutes ago", with(-1, 5 * kMin, 0), false},
      {"no copy, failed 11 minutes ago", with(-1, 11 * kMin, 0), true},
      {"fetched 23 hours ago", with(23 * kHour, 23 * kHour), false},
      {"fetched 24 hours ago", with(24 * kHour, 24 * kHour), true},
      {"failed 30 minutes ago", with(25 * kHour, 30 * kMin), false},
      {"failed 61 minutes ago", with(25 * kHour, 61 * kMin), true},
      {"fresh but no TLD summary", with(2 * kHour, 2 * kHour, 100, false), true},
      {"no TLD summary, tried this hour", with(30 * kMin, 30 * kMin, 100, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Due(at(kNow), c.st), c.due);
  }
}

TEST(Store, WhatDownloadIsSane) {
  Source src;
  src.MinEntries = 100;
  src.MaxEntries = 100000;
  auto copy = [](std::int64_t count, std::int64_t fetchedAgo) {
    SourceState s;
    s.Count = count;
    // Taken from the same moment as `now` below, so an age of 3 days gives the Jun 5 that the
    // messages name.
    s.Fetched = Time::FromUnix(1749340800 - fetchedAgo);  // fetched on Jun 8, 2025 (UTC) less the age
    return s;
  };
  Time now = Time::FromUnix(1749340800);
  // The cases sit on both sides of each limit. Half may remain: 20000 to 10000 passes, 20001 to
  // 10000 does not. Threefold growth may happen: 10000 to 30000 passes, 30001 does not. At 8 days
  // the old copy no longer counts, so even 90000 to 10000 passes.
  struct Case {
    std::string name;
    std::int64_t n;
    SourceState st;
    std::string err;  // "" when sane
  } cases[] = {
      {"too few", 99, {}, "the list is refused: only 99 names (a real copy has at least 100)"},
      {"too many", 100001, {}, "the list is refused: 100001 names (a real copy has at most 100000)"},
      {"shrank", 10000, copy(20001, 3 * kDay), "the list is refused: it shrank from 20001 to 10000 names since Jun 5"},
      {"exactly half", 10000, copy(20000, 3 * kDay), ""},
      {"grew", 30001, copy(10000, 3 * kDay), "the list is refused: it grew from 10000 to 30001 names since Jun 5"},
      {"exactly three times", 30000, copy(10000, 3 * kDay), ""},
      {"an old copy is judged by the bounds alone", 10000, copy(90000, 8 * kDay), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Sane(c.n, now, src, c.st);
    if (c.err.empty()) {
      EXPECT_THAT(st, IsOk());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_THAT(st, HasCode(kListRefused));
    }
  }
}

TEST(Store, OneLineAndTheTLDSummary) {
  EXPECT_EQ(oneLine("a\nb"), "a; b");
  // 301 characters are one too many: 300 are kept and the ellipsis comes on top of them.
  EXPECT_EQ(oneLine(std::string(301, 'x')), std::string(300, 'x') + "…");
  std::map<std::string, std::int64_t> counts{{"net", 5}, {"com", 9}, {"org", 5}, {"io", 1}};
  auto top = topTLDs(counts, 3);
  // net and org tie at 5 and both fit in the three places, so io is the one dropped. A map
  // compares by name, so the order of rank is checked separately on the next line.
  EXPECT_EQ(top, (std::map<std::string, std::int64_t>{{"com", 9}, {"net", 5}, {"org", 5}}));
  EXPECT_EQ(rankTLDs(counts).front().first, "com");
}

// ---- the store over a machine, with a local HTTPS mirror ----

std::string listText(int n, std::string_view version = "1") {
  // The version stands in a comment line of the list, and the store's log line shows it again as
  // "(v5)". The names share one TLD, so a summary of them has the single entry "example".
  std::string t = fmt::format("# Version: {}\n", version);
  for (int i = 0; i < n; ++i) t += fmt::format("n{}.tracker.example\n", i);
  return t;
}

// The store gets a pointer to `catalog` and a clock that reads `clock`, so a test may change
// either after SetUp and the next call works with the new value. Both are declared before `store`
// and so outlive it.
class StoreTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_TRUE(platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
    // The name here, in the HttpsServer below and in the URLs has to be the same one. Without this
    // entry mirror.test would not resolve.
    ASSERT_TRUE(platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 mirror.test\n"));
    ASSERT_TRUE(platform::AddTrustedRootForTests(server.CAPem()));
    // Filled here and not at the declaration because the URLs are built from the running server's
    // base URL.
    catalog = {category("one", "src-a"), category("two", "src-b")};
    Store::Options o;
    o.Catalog = &catalog;
    // A clock of 0 means the real time; another value is taken as Unix seconds. It is atomic
    // because the store may ask for the time on another thread, as when an update runs under
    // std::async.
    o.Now = [this] { return clock.load() == 0 ? Now() : Time::FromUnix(clock.load()); };
    store = std::make_unique<Store>(o);
  }

  // One category with one source and two mirrors. The bounds of 1 to 1000 names let lists of a few
  // names pass as plausible.
  Category category(std::string id, std::string src) {
    Category c;
    c.ID = id;
    Source s;
    s.ID = src;
    s.URLs = {url("/" + src + ".txt"), url("/" + src + "-cdn.txt")};
    s.MinEntries = 1;
    s.MaxEntries = 1000;
    c.Sources.push_back(s);
    return c;
  }
  std::string url(const std::string& path) const { return server.BaseURL() + path; }
  void serve(const std::string& path, std::string body, int status = 200) {
    // The body is moved into the handler because requests come long after serve() has returned.
    server.Handle("GET", path, [body = std::move(body), status](const HttpsServer::Request&) {
      return HttpsServer::Answer(status, body, "text/plain");
    });
  }
  void redirect(const std::string& from, const std::string& to) {
    server.Handle("GET", from, [to](const HttpsServer::Request&) {
      HttpsServer::Reply r = HttpsServer::Answer(302, "", "text/plain");
      r.Headers = {{"Location", to}};
      return r;
    });
  }
  // Counts the requests for exactly this path. Tests compare totals, so an unchanged number means
  // that the step between made no request.
  std::size_t asked(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.Requests()) n += r.Path == path;
    return n;
  }
  // Goes to one URL directly, past the choice of mirrors. The empty state holds no earlier copy,
  // so shrinking or growing cannot be the reason for a refusal.
  Result<Fetched> fetchFrom(const std::string& u) const {
    return store->fetchFrom(platform::HttpContext{}, u, catalog[0].Sources[0], SourceState{});
  }

  HttpsServer server{"mirror.test"};
  std::vector<Category> catalog;
  std::atomic<std::int64_t> clock{0};
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, DownloadsOnlyOverHttpsWithFewRedirects) {
  serve("/list", listText(3));
  auto got = fetchFrom(url("/list"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->list.Hashes.size(), 3u);
  EXPECT_EQ(got->From, "mirror.test");
  EXPECT_EQ(got->SHA256, Sha256Hex(listText(3)));
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "veq-razariraz");

  std::size_t before = server.Requests().size();
  // Host, port and path are those that have just worked; only the scheme differs, so the scheme
  // alone can be the reason for the refusal.
  std::string plain = "http://mirror.test:" + std::to_string(server.port()) + "/list";
  auto refused = fetchFrom(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to download from \"" + plain + "\"");
  EXPECT_EQ(server.Requests().size(), before) << "no request is made";

  redirect("/away", plain);
  redirect("/r1", url("/r2"));
  redirect("/r2", url("/r3"));
  redirect("/r3", url("/list"));
  // From /r1 the list is three redirects away (/r2, /r3, /list), which is allowed. /r0 puts one
  // more in front, and the fourth is too many.
  redirect("/r0", url("/r1"));
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/r1", ""},
      {"/r0", "too many redirects"},
      {"/away", "refusing a redirect away from HTTPS"},
      {"/none", "mirror.test: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetchFrom(url(c.path));
    if (c.err.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.err));
      EXPECT_TRUE(r.error().message().starts_with("mirror.test: ")) << r.error().message();
    }
  }
}

TEST_F(StoreTest, SixtyFourMebibytesAndNotAByteMore) {
  std::string line = "# " + std::string(1021, 'c') + "\n";  // 1024 bytes, no name
  // One real name meets the source's minimum of 1, so the body of exactly 64 MiB can be accepted
  // and its single hash counted.
  std::string body = "ok.tracker.example\n";
  while (body.size() + line.size() <= (64u << 20)) body += line;
  // Fills what the whole lines leave open. The name line takes 19 bytes and 65535 comment lines
  // follow, so 1005 bytes remain: 1004 '#' and a newline.
  body += std::string((64u << 20) - body.size() - 1, '#') + "\n";
  ASSERT_EQ(body.size(), 64u << 20);
  serve("/exact", body);
  // One empty line more changes nothing in the names, so only the size can have the list refused.
  serve("/over", body + "\n");
  auto exact = fetchFrom(url("/exact"));
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->list.Hashes.size(), 1u);
  auto over = fetchFrom(url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the list is refused: bigger than 64 MB");
  EXPECT_THAT(over, HasCode(kListRefused));
}

TEST_F(StoreTest, MirrorsAreTriedInTurnUnlessAListIsRefused) {
  Source src = catalog[0].Sources[0];
  src.URLs = {"https://mirror.test:1/a.txt", url("/cdn.txt")};  // nothing listens on port 1
  serve("/cdn.txt", listText(2));
  auto got = store->Fetch(platform::HttpContext{}, src, SourceState{});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(asked("/cdn.txt"), 1u);

  src.URLs = {url("/bad.txt"), url("/cdn.txt")};
  serve("/bad.txt", listText(2) + "update.vequell.app\n");  // a list that would block the system itself
  auto refused = store->Fetch(platform::HttpContext{}, src, SourceState{});
  ASSERT_THAT(refused, HasCode(kListRefused));
  // Still the one request from the first half. A mirror that cannot be reached leads on to the
  // next, but a refused list ends the fetch.
  EXPECT_EQ(asked("/cdn.txt"), 1u) << "the second mirror is not asked";
}

TEST_F(StoreTest, UpdateWritesListsAndTheIndex) {
  clock = kNow;
  serve("/src-a.txt", listText(5, "v5"));
  // The download itself succeeds with status 200; it is the content that fails. That shows a bad
  // list is recorded as an error without stopping the other source.
  serve("/src-b.txt", "not a list\nat all\n", 200);
  std::vector<std::string> lines;
  auto logf = [&](const std::string& l) { lines.push_back(l); };
  std::int64_t received = 0;
  // "nope" is in no category of the catalog. It is passed over without a log line or an error, as
  // the two lines expected below show.
  auto done = store->Update(platform::HttpContext{}, {"one", "two", "nope"}, false, logf,
                            [&](std::int64_t n) { received += n; });
  EXPECT_EQ(received, std::ssize(listText(5, "v5")) + std::ssize(std::string("not a list\nat all\n")))
      << "every byte of both downloads is told";
  EXPECT_EQ(done.written, 1);
  ASSERT_TRUE(done.err);
  EXPECT_TRUE(done.err->message().starts_with("src-b: ")) << done.err->message();
  EXPECT_THAT(lines, ElementsAre("razariraz: src-a: 5 names from mirror.test (v5)",
                                 ::testing::StartsWith("razariraz: src-b: kept the copy in use (0 names): ")));
  EXPECT_TRUE(store->HaveList("src-a"));
  Index idx = store->LoadIndex();
  ASSERT_TRUE(idx.contains("src-a") && idx.contains("src-b"));
  EXPECT_EQ(idx["src-a"].Count, 5);
  EXPECT_EQ(idx["src-a"].Fetched, at(kNow));
  EXPECT_EQ(idx["src-a"].TLDs, (std::map<std::string, std::int64_t>{{"example", 5}}));
  // A source that failed gets a record too, with a count of 0 and its error, although no list was
  // written for it.
  EXPECT_EQ(idx["src-b"].Count, 0);
  EXPECT_FALSE(idx["src-b"].LastError.empty());
  auto text = platform::ReadFile(store->IndexFile());
  ASSERT_TRUE(text);
  // Pins the index as it stands on disk, key names and indentation included, so a change of its
  // layout shows up here.
  EXPECT_THAT(*text, HasSubstr("\"sources\": {\n    \"src-a\": {\n      \"count\": 5,"));

  // Nothing is due a minute later; forced, the same download is recorded but not written again.
  auto stamp = store->ListsStamp({"one"});
  // A minute is far below the 24 hours, so the unforced update makes no request and the count for
  // /src-a.txt stays at 1.
  clock = kNow + 60;
  done = store->Update(platform::HttpContext{}, {"one"}, false, logf);
  EXPECT_EQ(done.written, 0);
  EXPECT_EQ(asked("/src-a.txt"), 1u);
  lines.clear();
  clock = kNow + 120;
  // Forcing skips the question of whether the list is due. The download is made and `Fetched`
  // moves on, but `written` counts list files put in place, and the same content puts none there.
  done = store->Update(platform::HttpContext{}, {"one"}, true, logf);
  EXPECT_EQ(done.written, 0);
  EXPECT_FALSE(done.err);
  EXPECT_EQ(asked("/src-a.txt"), 2u);
  EXPECT_EQ(store->LoadIndex()["src-a"].Fetched, at(kNow + 120));
  EXPECT_THAT(lines, ElementsAre("razariraz: src-a: 5 names from mirror.test (v5)"));
  EXPECT_EQ(store->ListsStamp({"one"}), stamp) << "the file was not rewritten";
}

// Offline, every mirror of every list fails to resolve: one line says so. Any other failure among
// them keeps every line.
TEST_F(StoreTest, OfflineIsSaidOnce) {
  // The top-level domain .invalid is reserved and does not resolve, so the failure does not depend
  // on the network the test runs on.
  for (auto& c : catalog) c.Sources[0].URLs = {"https://nowhere.invalid/a.txt", "https://nowhere.invalid/b.txt"};
  auto done = store->Update(platform::HttpContext{}, {"one", "two"}, true, nullptr);
  ASSERT_TRUE(done.err);
  EXPECT_EQ(done.err->message(), "Could not resolve host for 2 of 2 lists (is this PC offline?)");
  EXPECT_TRUE(Is(*done.err, platform::kErrorNameNotResolved));

  catalog[1].Sources[0].URLs = {"https://nowhere.invalid/a.txt", "https://mirror.test:1/a.txt"};
  done = store->Update(platform::HttpContext{}, {"one", "two"}, true, nullptr);
  ASSERT_TRUE(done.err);
  // Two lists with two mirrors each give four failures, one to a line, and so three newlines. A
  // single refused connection among them is enough to keep the lines apart.
  EXPECT_EQ(std::ranges::count(done.err->message(), '\n'), 3) << done.err->message();
  EXPECT_THAT(done.err->message(), HasSubstr("Couldn't connect to server"));
}

TEST_F(StoreTest, LoadSetLeavesADamagedListOut) {
  ASSERT_TRUE(store->SaveList("src-a", ascending(10)));
  // The first list ends at 28 and this one begins at 1000, so the joined set has exactly 10 + 20
  // hashes.
  ASSERT_TRUE(store->SaveList("src-b", ascending(20, 1000)));
  auto both = store->LoadSet({"one", "two"});
  EXPECT_EQ(both.set.Len(), 30u);
  EXPECT_TRUE(both.leftOut.empty());

  auto host = Host(store->listFile("src-b"));
  {
    // Opened for reading and writing so that one byte can be changed in place; `out` alone would
    // empty the file. The inner scope closes it, and so writes the byte out, before the store
    // reads the list.
    std::fstream f(host, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(20);
    f.put('\x7f');  // one hash changed: its digest no longer holds
  }
  EXPECT_FALSE(store->HaveList("src-b"));
  // An unknown category adds no hashes and is not named in leftOut, which lists sources that could
  // not be loaded.
  auto loaded = store->LoadSet({"one", "two", "unknown"});
  EXPECT_EQ(loaded.set.Len(), 10u);
  EXPECT_THAT(loaded.leftOut, ElementsAre("src-b"));
  ASSERT_TRUE(platform::RemoveFile(store->listFile("src-a")));
  EXPECT_THAT(store->LoadSet({"one"}).leftOut, ElementsAre("src-a"));
  EXPECT_EQ(store->ListsStamp({"one"}), "") << "a missing file adds nothing to the stamp";
}

// An update's waits end within a second of its stop: the wait for the index's lock another
// update holds, and the tries to put a list in place of a file that will not be replaced. What
// was there stays.
TEST_F(StoreTest, AnUpdatesWaitsEndOnItsStop) {
  serve("/src-a.txt", listText(5));
  const std::string target = store->listFile("src-a");
  // True while a partly placed file for src-a lies in the lists folder, which shows that the
  // update is past the download and at its tries to replace. A folder that cannot be read counts
  // as no such file.
  auto placing = [&] {
    auto names = platform::ReadDir(store->listsDir());
    return names && std::ranges::any_of(*names, [](const platform::DirEntry& e) {
             return e.name.starts_with("src-a.bin.") && e.name.ends_with(".part");
           });
  };
  // One way for an update to be held up. Empty categories mean there is nothing to download, so
  // that update reaches the index's lock directly.
  struct Road {
    std::string name;
    std::vector<std::string> categories;
    std::function<std::function<void()>()> hold;  // holds the road in its wait; gives the letting go
    std::function<bool()> waiting;                // the road is in its wait
  };
  const Road roads[] = {
      {"the index's lock",
       {},
       [] {
         auto mu = platform::OpenNamedMutex("Global\\VEQRazArirazIndex", "D:(A;;GA;;;SY)(A;;GA;;;BA)");
         // Shared ownership, because the lambda that lets go is stored in a std::function, which
         // has to be copyable. It also keeps the mutex alive until then.
         std::shared_ptr<platform::NamedMutex> m = mu ? std::move(*mu) : nullptr;
         // Taken without waiting on the test's own thread, while the update runs on another and so
         // has to wait for it.
         auto got = m ? m->Wait(0ms) : Result<platform::WaitResult>(Fail("no mutex"));
         EXPECT_TRUE(got && *got != platform::WaitResult::Timeout) << "the test holds the index's lock";
         return [m] {
           if (m) (void)m->Release();
         };
       },
       [] { return true; }},
      {"a list file that will not be replaced",
       {"one"},
       [&] {
         // A file cannot be renamed over a folder that is not empty, so each try to put the list
         // there fails until the folder is gone.
         EXPECT_TRUE(platform::MkdirAll(target + "\\in the way"));  // a folder that is not empty
         return [&] { (void)platform::RemoveAll(target); };
       },
       placing},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    auto letGo = road.hold();
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] {
      // The limit of 60 seconds is far beyond the waits below, so an update that ends within them
      // ended because of the stop.
      return store->Update(platform::HttpContext::WithTimeout(60s, stop.get_token()), road.categories, true, nullptr);
    });
    // The wait for the lock cannot be seen from here and its condition is true at once. There the
    // 300 ms without a result are what show that the update waits.
    EXPECT_TRUE(WaitFor(road.waiting));
    ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the update waits";
    stop.request_stop();
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready) << "still waiting a second after the stop";
    EXPECT_TRUE(done.get().err) << "a stopped save is a failure";
    // Let go only after the update has ended. Earlier, it could go on and finish, and the test
    // would not tell that from ending on the stop.
    letGo();
  }
  EXPECT_FALSE(placing()) << "the new list's file is gone with the stop";
}

TEST_F(StoreTest, TwoProcessesUpdatingAtOnceKeepBothRecords) {
  // Addresses that are refused without a request: each run records a failed try.
  catalog[0].Sources[0].URLs = {"http://mirror.test/a"};
  catalog[1].Sources[0].URLs = {"http://mirror.test/b"};
  auto run = [&](std::string category) {
    // The child stops inside the log callback: it signals, then waits for Go before Update carries
    // on to its write. It exits with 0 when the update failed, which is the expected result for
    // these addresses.
    return veq::testing::ForkedChild::Fork([this, category](veq::testing::ForkedChild& self) {
      // Both have read the index before either writes it.
      auto done = store->Update(platform::HttpContext{}, {category}, true, [&](const std::string&) {
        self.Signal();
        (void)self.WaitGo(20s);
      });
      return done.err ? 0 : 1;
    });
  };
  auto a = run("one");
  auto b = run("two");
  ASSERT_TRUE(a.WaitSignal(20s));
  ASSERT_TRUE(b.WaitSignal(20s));
  a.Go();
  // The first child ends before the second is let go, so the second surely writes last, with what
  // it read before the first one's record existed. Writing that back as it was would lose src-a.
  EXPECT_EQ(a.Wait(), 0);
  b.Go();
  EXPECT_EQ(b.Wait(), 0);
  Index idx = store->LoadIndex();
  EXPECT_TRUE(idx.contains("src-a"));
  EXPECT_TRUE(idx.contains("src-b"));
}

}  // namespace
}  // namespace veq::razariraz
