/*
 * Exercises the SQLite file writer from the smallest unit up: exact bytes of varints, integers and
 * records, then whole files, then the generated browser databases. Whole files are handed to
 * SqliteFile, so it is SQLite itself, through queries and its integrity check, that judges the
 * layout. The generators draw random values, so their tests assert ranges and relations between
 * columns where a value isn't fixed. Byte strings are mostly compared as hex, which keeps zero
 * bytes and high bytes readable in a failure.
 */
#include "baits/sqlite.h"

#include <gtest/gtest.h>

#include <set>

#include "baits/content.h"
#include "baits/random.h"
#include "baits/testing/sqlite_reader.h"
#include "base/strings.h"

namespace veq::baits {
namespace {

using testing::SqliteFile;

// Reads the four bytes from the highest down, the order SQLite uses for header fields. The cast to
// unsigned char matters: where plain char is signed, a byte such as 0xff would widen to 0xffffffff
// and overwrite the bytes already gathered. The caller must leave four bytes after the offset, as
// nothing is checked here.
std::uint32_t Be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A fixed identity, so that the tests can compare generated columns with known text. The e-mail
// and user name are all lower case, while the names have capitals; the autofill test relies on
// both.
Gen Persona() {
  Gen g;
  g.First = "Jordan";
  g.Last = "Marsh";
  g.Email = "jordan.marsh1990@gmail.com";
  g.User = "jmarsh90";
  g.Year = 1990;
  return g;
}

// Each value sits on an edge where the encoding grows or changes form. 128 has the 7-bit groups 1
// and 0, and the first gets the continuation bit, giving 81 00. For 2^56 the last byte takes the
// low 8 bits, leaving 2^48, which is bit 6 of the second group, hence c0. Expected strings with a
// zero byte need an explicit length, since a plain literal would end at it.
TEST(SqlEncoding, Varints) {
  struct Case {
    std::uint64_t v;
    std::string want;
  } cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, std::string("\x81\x00", 2)},
      {16383, "\xff\x7f"},
      {16384, std::string("\x81\x80\x00", 3)},
      {(std::uint64_t{1} << 56) - 1, "\xff\xff\xff\xff\xff\xff\xff\x7f"},
      // From 2^56 on: nine bytes, the last holding the low 8 bits whole.
      {std::uint64_t{1} << 56, std::string("\x80\xc0\x80\x80\x80\x80\x80\x80\x00", 9)},
      {(std::uint64_t{1} << 56) + 0x1ff, std::string("\x80\xc0\x80\x80\x80\x80\x80\x81\xff", 9)},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(sqlVarint(c.v)), Hex(c.want)) << c.v;
}

// The cases stand on both sides of each width limit. 0 and 1 are told by the type alone and have
// no body. The writer goes from two bytes straight to four and from four to eight, so 32768 has
// type 4 and 2147483648 type 6; SQLite's three-byte and six-byte types are not expected.
TEST(SqlEncoding, IntegerSerialTypes) {
  struct Case {
    std::int64_t v;
    std::uint64_t type;
    std::size_t bodyLen;
  } cases[] = {
      {0, 8, 0},          {1, 9, 0},          {2, 1, 1},          {127, 1, 1},          {-128, 1, 1},
      {128, 2, 2},        {-129, 2, 2},       {32767, 2, 2},      {32768, 4, 4},        {-32769, 4, 4},
      {2147483647, 4, 4}, {2147483648LL, 6, 8}, {-2147483649LL, 6, 8}, {INT64_MIN, 6, 8},
  };
  for (const auto& c : cases) {
    auto [type, body] = sqlInt(c.v);
    EXPECT_EQ(type, c.type) << c.v;
    EXPECT_EQ(body.size(), c.bodyLen) << c.v;
  }
  // The bodies are two's complement with the high byte first. -2147483649 is one below the 32-bit
  // minimum, so it takes eight bytes, with the sign filling the upper half.
  EXPECT_EQ(Hex(sqlInt(-2).body), "fe");
  EXPECT_EQ(Hex(sqlInt(0x1234).body), "1234");
  EXPECT_EQ(Hex(sqlInt(-2147483649LL).body), "ffffffff7fffffff");
}

// The header length counts its own bytes, so it can push itself over the one-byte limit. With 127
// NULLs, 127 + 1 = 128 no longer fits one varint byte; the length then takes two bytes and becomes
// 129.
TEST(SqlEncoding, RecordHeaderLength) {
  // 126 NULLs: header of 126 type bytes + 1 = 127, one length byte.
  SqlRow small(126, SqlValue::Null());
  std::string r = sqlRecord(small);
  EXPECT_EQ(r.size(), 127u);
  EXPECT_EQ(static_cast<unsigned char>(r[0]), 127);
  // 127 NULLs: 127 + 2 = 129, written in two bytes.
  SqlRow big(127, SqlValue::Null());
  r = sqlRecord(big);
  EXPECT_EQ(r.size(), 129u);
  EXPECT_EQ(Hex(r.substr(0, 2)), "8101");
  // Bodies follow in column order; text and blob types carry their lengths.
  r = sqlRecord({SqlValue::Text("ab"), SqlValue::Blob("\x01"), SqlValue::Int(1), SqlValue::Int(300)});
  // The header is 5 bytes: its length and four types. Text of 2 bytes has type 13 + 2*2 = 17 (11
  // in hex), a blob of 1 byte has type 12 + 2*1 = 14 (0e), the integer 1 is type 09 without a
  // body, and 300 is type 02 with the body 012c.
  EXPECT_EQ(Hex(r), "0511" "0e" "09" "02" "6162" "01" "012c");
}

// A table whose rows read back through SQLite, with and without free pages.
TEST(SqlWriter, RoundTripsThroughSQLite) {
  SqlTable people{"people", "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, photo BLOB)", {}};
  // The id is given as NULL because an INTEGER PRIMARY KEY column is an alias of the rowid; SQLite
  // returns the rowid in its place, so the rows read back as 1, 2 and 3.
  people.Rows.push_back({SqlValue::Null(), SqlValue::Text("Ann"), SqlValue::Int(31), SqlValue::Blob(std::string("\x00\xff", 2))});
  people.Rows.push_back({SqlValue::Null(), SqlValue::Text("Bo"), SqlValue::Int(-70000), SqlValue::Null()});
  // An empty blob must stay distinct from NULL: this row reads back as x'' and the one before it
  // as NULL.
  people.Rows.push_back({SqlValue::Null(), SqlValue::Text("Cy"), SqlValue::Int(INT64_MAX), SqlValue::Blob("")});
  SqlTable empty{"spare", "CREATE TABLE spare (a, b)", {}};

  // A negative count must behave like zero and add neither a trunk nor free pages.
  for (int n : {0, -3, 1, 7}) {
    SCOPED_TRACE("free pages " + std::to_string(n));
    std::string file = buildSQLite({people, empty}, n);
    int freePages = n > 0 ? n : 0;
    // Without free pages the file is the schema page and two tables, 3 pages. With them come the
    // trunk and n more: for n = 7 that is 2 + 7 + 2 = 11 pages, of which 8 are on the freelist
    // because the trunk counts too.
    std::size_t pages = freePages > 0 ? 2 + freePages + 2 : 3;
    ASSERT_EQ(file.size(), pages * 4096);
    EXPECT_EQ(file.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(Be32(file, 28), pages);
    // SQLite relies on the page count at offset 28 only when the change counter at 24 equals the
    // number at 92, so the two must be written alike.
    EXPECT_EQ(Be32(file, 24), Be32(file, 92));
    EXPECT_EQ(Be32(file, 36), freePages > 0 ? static_cast<std::uint32_t>(freePages + 1) : 0u);

    SqliteFile db(file);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.Int("PRAGMA page_count"), static_cast<std::int64_t>(pages));
    EXPECT_EQ(db.Int("PRAGMA freelist_count"), freePages > 0 ? freePages + 1 : 0);
    auto rows = db.Query("SELECT id, name, age, photo FROM people ORDER BY id");
    std::vector<std::vector<std::string>> want = {
        {"1", "Ann", "31", "x'00ff'"}, {"2", "Bo", "-70000", "NULL"}, {"3", "Cy", "9223372036854775807", "x''"}};
    EXPECT_EQ(rows, want);
    EXPECT_EQ(db.Int("SELECT count(*) FROM spare"), 0);
    auto schema = db.Query("SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master");
    ASSERT_EQ(schema.size(), 2u);
    // Page 1 holds the schema, so the first table has its root at page 2 and the next at page 3.
    EXPECT_EQ(schema[0], (std::vector<std::string>{"table", "people", "people", "2", people.SQL}));
    EXPECT_EQ(schema[1], (std::vector<std::string>{"table", "spare", "spare", "3", empty.SQL}));
  }
}

TEST(SqlWriter, RowsThatDoNotFitAreLeftOut) {
  // Cells of 1006 bytes: four fit a page, a fifth would run into the pointer array.
  SqlTable t{"t", "CREATE TABLE t (v BLOB)", {}};
  // A different letter in each row shows which rows were kept. The 1006 bytes are 2 for the
  // payload length, 1 for the rowid, 3 for the record header and 1000 for the blob. Four cells
  // take 4024 bytes, and the 8-byte page header and 8 bytes of pointers still fit beside them.
  for (int i = 0; i < 6; ++i) t.Rows.push_back({SqlValue::Blob(std::string(1000, static_cast<char>('a' + i)))});
  // A first row too large for a page without overflow leaves its table empty.
  SqlTable huge{"huge", "CREATE TABLE huge (v BLOB)", {{SqlValue::Blob(std::string(4062, 'z'))}, {SqlValue::Int(5)}}};
  SqliteFile db(buildSQLite({t, huge}, 2));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
  auto rows = db.Query("SELECT rowid, CAST(substr(v, 1, 1) AS TEXT) FROM t");
  std::vector<std::vector<std::string>> want = {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}};
  EXPECT_EQ(rows, want);
  // The second row, a small integer, would have fitted, but placing stops at the first row that
  // doesn't. The stored rows are therefore an unbroken run from the start of the list.
  EXPECT_EQ(db.Int("SELECT count(*) FROM huge"), 0);

  // At the in-page limit (a record of 4096 - 35 bytes: 3 header bytes and a 4,058-byte blob) a
  // row is stored; one byte more would need an overflow page and is left out.
  struct Edge {
    std::size_t blob;
    std::int64_t stored;
  } edges[] = {{4058, 1}, {4059, 0}, {4057, 1}};
  for (const auto& e : edges) {
    SCOPED_TRACE("blob of " + std::to_string(e.blob));
    SqlTable edge{"edge", "CREATE TABLE edge (v BLOB)", {{SqlValue::Blob(std::string(e.blob, 'e'))}}};
    SqliteFile edb(buildSQLite({edge}, 0));
    ASSERT_TRUE(edb.ok()) << edb.error();
    EXPECT_EQ(edb.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(edb.Int("SELECT count(*) FROM edge"), e.stored);
    if (e.stored) {
      EXPECT_EQ(edb.Int("SELECT length(v) FROM edge"), static_cast<std::int64_t>(e.blob));
    }
  }

  // The same page is filled twice without being cleared, as only the returned counts matter here.
  // The fifth row must be refused, not written partly.
  std::string page(4096, '\0');
  std::vector<SqlRow> four(4, SqlRow{SqlValue::Blob(std::string(1000, 'x'))});
  EXPECT_EQ(sqlLeaf(page, 0, four), 4u);
  std::vector<SqlRow> five(5, SqlRow{SqlValue::Blob(std::string(1000, 'x'))});
  EXPECT_EQ(sqlLeaf(page, 0, five), 4u);
}

TEST(SqlHelpers, TimesSitesAndDomains) {
  for (int i = 0; i < 50; ++i) {
    // Read the clock around the draw: the moment lies at least a minute before the later
    // reading and at most three days before the earlier one.
    Time before = Now();
    Time p = past(3);
    Time after = Now();
    EXPECT_GE(after.Sub(p), std::chrono::minutes(1));
    EXPECT_LE(before.Sub(p), std::chrono::hours(72));
  }
  // The two epochs lie 134,774 days apart, and 134774 * 86400 = 11,644,473,600 seconds. The next
  // case adds one second and 5000 nanoseconds, which is 1,000,005 microseconds.
  EXPECT_EQ(webkitTime(Time::FromUnix(0)), 11644473600000000LL);
  EXPECT_EQ(webkitTime(Time::FromUnix(1, 5000)), 11644473601000005LL);
  EXPECT_EQ(chromeBlob(5).substr(0, 3), "v10");
  EXPECT_EQ(chromeBlob(5).size(), 8u);

  // Asking for more sites than there are returns each one once instead of repeating or failing;
  // the set of hosts proves they are distinct.
  auto all = someSites(40);
  EXPECT_EQ(all.size(), 15u);
  std::set<std::string_view> hosts;
  for (const auto& s : all) hosts.insert(s.host);
  EXPECT_EQ(hosts.size(), 15u);
  EXPECT_EQ(someSites(3).size(), 3u);

  EXPECT_EQ(cookieDomain("accounts.google.com"), ".google.com");
  EXPECT_EQ(cookieDomain("github.com"), ".github.com");
  EXPECT_EQ(cookieDomain("localhost"), ".localhost");

  // The version numbers are stored as text, and the last compatible version is one below the given
  // version.
  SqlTable meta = sqlMeta(40);
  ASSERT_EQ(meta.Rows.size(), 3u);
  EXPECT_EQ(meta.Rows[1][1].s, "40");
  EXPECT_EQ(meta.Rows[2][1].s, "39");
}

// One generator with what its file must look like. The tables are listed by root page, and the
// page bounds include the schema page, the tables, the trunk and the free pages: 8 for Login Data
// is 1 + 4 + 1 + 2. A table added to a generator shifts both bounds.
struct DbCase {
  const char* name;
  std::string (*gen)(const Gen&);
  std::vector<std::string> tables;  // in order
  std::size_t minPages, maxPages;
};

const DbCase kDatabases[] = {
    {"Login Data", genLoginData, {"meta", "logins", "sqlite_sequence", "stats"}, 8, 21},
    {"Cookies", genCookies, {"meta", "cookies"}, 7, 26},
    {"Web Data", genWebData, {"meta", "autofill", "credit_cards", "keywords"}, 10, 27},
    {"key4.db", genKey4, {"metaData", "nssPrivate"}, 64, 75},
    {"cookies.sqlite", genMozCookies, {"moz_cookies"}, 23, 122},
};

TEST(BrowserDatabases, OpenCleanlyWithTheirTables) {
  Gen g = Persona();
  for (const DbCase& c : kDatabases) {
    // The number of free pages is drawn anew in each call, so several rounds reach more of the
    // allowed sizes.
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(c.name);
      std::string file = c.gen(g);
      ASSERT_EQ(file.size() % 4096, 0u);
      std::size_t pages = file.size() / 4096;
      EXPECT_GE(pages, c.minPages);
      EXPECT_LE(pages, c.maxPages);
      EXPECT_NE(file.size(), 4096u);
      EXPECT_EQ(Be32(file, 28), pages);
      SqliteFile db(file);
      ASSERT_TRUE(db.ok()) << db.error();
      EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
      // Every page past the tables is free: the trunk and its leaves.
      EXPECT_EQ(db.Int("PRAGMA freelist_count"), static_cast<std::int64_t>(pages - 1 - c.tables.size()));
      std::vector<std::vector<std::string>> names;
      for (const auto& t : c.tables) names.push_back({t});
      EXPECT_EQ(db.Query("SELECT name FROM sqlite_master ORDER BY rootpage"), names);
    }
  }
}

TEST(BrowserDatabases, LoginData) {
  Gen g = Persona();
  SqliteFile db(genLoginData(g));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Query("SELECT key, value FROM meta"),
            (std::vector<std::vector<std::string>>{{"mmap_status", "-1"}, {"version", "40"}, {"last_compatible_version", "39"}}));
  EXPECT_NE(db.One("SELECT sql FROM sqlite_master WHERE name = 'logins'").find("id INTEGER PRIMARY KEY AUTOINCREMENT"),
            std::string::npos);
  auto n = db.Int("SELECT count(*) FROM logins");
  EXPECT_GE(n, 3);
  EXPECT_LE(n, 7);
  // With n rows, a smallest id of 1 and a largest of n, the ids have no gaps. They come from the
  // rowids the writer numbers from 1.
  EXPECT_EQ(db.Int("SELECT min(id) FROM logins"), 1);
  EXPECT_EQ(db.Int("SELECT max(id) FROM logins"), n);
  // SQLite keeps here the highest id an AUTOINCREMENT table has handed out. It must not be below
  // the largest id present, but may be up to five above it, as after deleted rows.
  auto seq = db.Int("SELECT seq FROM sqlite_sequence WHERE name = 'logins'");
  EXPECT_GE(seq, n);
  EXPECT_LE(seq, n + 5);
  EXPECT_EQ(db.Int("SELECT count(*) FROM stats"), 0);
  auto rows = db.Query(
      "SELECT origin_url, action_url, username_element, username_value, password_element, hex(substr(password_value, 1, 3)), "
      "length(password_value), signon_realm, date_created, date_password_modified, date_last_used - date_created, "
      "times_used, typeof(form_data), submit_element, blacklisted_by_user, scheme FROM logins");
  // Read after the file was built, so that each creation time must be strictly earlier. Both are
  // microseconds since 1601.
  auto now = webkitTime(Now());
  std::set<std::string> origins;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 16u);
    EXPECT_TRUE(r[0].starts_with("https://")) << r[0];
    origins.insert(r[0]);
    EXPECT_EQ(r[1], r[0]);
    EXPECT_EQ(r[2], "email");
    EXPECT_TRUE(r[3] == g.User || r[3] == g.Email) << r[3];
    EXPECT_EQ(r[4], "password");
    EXPECT_EQ(r[5], "763130");  // "v10"
    // The length includes the 3-byte "v10" prefix, so 39 to 52 means 36 to 49 bytes after it.
    EXPECT_GE(std::stoi(r[6]), 39);
    EXPECT_LE(std::stoi(r[6]), 52);
    EXPECT_TRUE(r[7].starts_with("https://") && r[7].ends_with("/")) << r[7];
    auto created = std::stoll(r[8]);
    EXPECT_LT(created, now);
    EXPECT_GT(created, now - 401LL * 24 * 3600 * 1000000);
    EXPECT_EQ(r[9], r[8]);
    auto lastUsed = std::stoll(r[10]);
    // The last use is a whole number of hours after creation, fewer than 2000.
    EXPECT_EQ(lastUsed % (3600LL * 1000000), 0);
    EXPECT_LT(lastUsed, 2000LL * 3600 * 1000000);
    EXPECT_GE(std::stoi(r[11]), 1);
    EXPECT_LE(std::stoi(r[11]), 40);
    EXPECT_EQ(r[12], "null");
    EXPECT_EQ(r[13], "");
    EXPECT_EQ(r[14], "0");
    EXPECT_EQ(r[15], "0");
  }
  EXPECT_EQ(origins.size(), rows.size());  // distinct sites
}

TEST(BrowserDatabases, Cookies) {
  SqliteFile db(genCookies(Persona()));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.One("SELECT value FROM meta WHERE key = 'version'"), "24");
  auto rows = db.Query(
      "SELECT host_key, name, value, hex(substr(encrypted_value, 1, 3)), path, expires_utc - creation_utc, is_secure, "
      "is_httponly, samesite, source_scheme, source_port, last_update_utc = creation_utc, has_expires, top_frame_site_key "
      "FROM cookies");
  EXPECT_GE(rows.size(), 4u);
  EXPECT_LE(rows.size(), 24u);
  std::set<std::string> names = {"SID", "HSID", "SSID", "session", "sessionid", "auth_token",
                                 "csrftoken", "_ga", "remember_me", "LOGIN_INFO", "c_user", "xs"};
  for (const auto& r : rows) {
    EXPECT_TRUE(r[0].starts_with(".")) << r[0];
    EXPECT_TRUE(names.contains(r[1])) << r[1];
    // The plain value stays empty because the cookie's content is in encrypted_value.
    EXPECT_EQ(r[2], "");
    EXPECT_EQ(r[3], "763130");
    EXPECT_EQ(r[4], "/");
    // Expiry is exactly 400 days after creation: 34,560,000 seconds, in microseconds. Subtracting
    // in SQL makes the check independent of the random creation time.
    EXPECT_EQ(r[5], std::to_string(400LL * 24 * 3600 * 1000000));
    EXPECT_EQ(r[6], "1");
    EXPECT_TRUE(r[7] == "0" || r[7] == "1");
    EXPECT_TRUE(r[8] == "-1" || r[8] == "0" || r[8] == "1") << r[8];
    EXPECT_EQ(r[9], "2");
    EXPECT_EQ(r[10], "443");
    EXPECT_EQ(r[11], "1");
    EXPECT_EQ(r[12], "1");
    EXPECT_EQ(r[13], "");
  }
}

TEST(BrowserDatabases, WebData) {
  Gen g = Persona();
  SqliteFile db(genWebData(g));
  ASSERT_TRUE(db.ok());
  auto autofill = db.Query("SELECT name, value, value_lower FROM autofill ORDER BY rowid");
  // Rowid order is the order in which the generator added the rows. The third column must be the
  // lower-case form of the second, which shows only in the name rows.
  std::vector<std::vector<std::string>> want = {{"email", g.Email, g.Email},
                                                {"username", g.User, g.User},
                                                {"firstname", "Jordan", "jordan"},
                                                {"lastname", "Marsh", "marsh"},
                                                {"name", "Jordan Marsh", "jordan marsh"}};
  EXPECT_EQ(autofill, want);
  // Seconds since 1970, within the last 300 days.
  auto now = Now().Unix();
  // The count equals the number of rows only if each row meets all the conditions. The clock is
  // read after generation, so the lower bound is moved back 5 seconds to allow for the time in
  // between.
  EXPECT_EQ(db.Int("SELECT count(*) FROM autofill WHERE date_created BETWEEN " + std::to_string(now - 300 * 86400 - 5) +
                   " AND " + std::to_string(now) + " AND date_last_used >= date_created AND count BETWEEN 1 AND 30"),
            5);
  std::string cardsSQL = db.One("SELECT sql FROM sqlite_master WHERE name = 'credit_cards'");
  EXPECT_TRUE(cardsSQL.starts_with("CREATE TABLE credit_cards (guid VARCHAR, name_on_card VARCHAR")) << cardsSQL;
  auto card = db.Query("SELECT guid, name_on_card, expiration_month, expiration_year, length(card_number_encrypted), origin, "
                       "billing_address_id, nickname FROM credit_cards");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0][0].size(), 36u);
  EXPECT_EQ(str::Split(card[0][0], "-").size(), 5u);
  EXPECT_EQ(card[0][1], "Jordan Marsh");
  EXPECT_GE(std::stoi(card[0][2]), 1);
  EXPECT_LE(std::stoi(card[0][2]), 12);
  EXPECT_EQ(card[0][4], "47");
  EXPECT_TRUE(card[0][5].starts_with("https://") && card[0][5].ends_with("/"));
  EXPECT_EQ(card[0][6], "");
  auto keywords = db.Query("SELECT id, short_name, url, safe_for_autoreplace, usage_count FROM keywords");
  ASSERT_EQ(keywords.size(), 2u);
  EXPECT_EQ(keywords[0][0], "1");
  EXPECT_EQ(keywords[0][1], "Google");
  EXPECT_EQ(keywords[0][2], "{google:baseURL}search?q={searchTerms}");
  EXPECT_EQ(keywords[1][1], "Bing");
  EXPECT_TRUE(keywords[1][2].find("/search?q={searchTerms}") != std::string::npos);
}

TEST(BrowserDatabases, FirefoxKeyStoreAndCookies) {
  SqliteFile key4(genKey4(Persona()));
  ASSERT_TRUE(key4.ok());
  auto meta = key4.Query("SELECT id, length(item1), hex(substr(item2, 1, 16)), length(item2) FROM metaData");
  ASSERT_EQ(meta.size(), 1u);
  // Only the first 16 bytes and the total length of item2 are compared; this test sets no
  // condition on the rest.
  EXPECT_EQ(meta[0], (std::vector<std::string>{"password", "20", "30818030660609" "2AA17573BBA24A955A", "131"}));
  auto priv = key4.Query("SELECT id, hex(a0), hex(a1), hex(a2), typeof(a3), hex(substr(a11, 1, 3)), length(a11), "
                         "length(a102), hex(a103), hex(a104) FROM nssPrivate");
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_EQ(priv[0], (std::vector<std::string>{"1", "00000004", "01", "00", "null", "308190", "147", "16", "01", "01"}));

  SqliteFile moz(genMozCookies(Persona()));
  ASSERT_TRUE(moz.ok());
  auto rows = moz.Query("SELECT id, originAttributes, value, host, path, expiry, lastAccessed, creationTime, isSecure, "
                        "schemeMap, sameSite FROM moz_cookies ORDER BY id");
  EXPECT_GE(rows.size(), 4u);
  EXPECT_LE(rows.size(), 8u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r[0], std::to_string(i + 1));
    EXPECT_EQ(r[1], "");
    EXPECT_GE(r[2].size(), 32u);
    EXPECT_LE(r[2].size(), 84u);
    EXPECT_EQ(r[2].find_first_not_of(kURLSafe), std::string::npos) << r[2];
    EXPECT_TRUE(r[3].starts_with("."));
    EXPECT_EQ(r[4], "/");
    // Kept in microseconds. Dividing by 1,000,000 drops the fraction before the 400 days are
    // added, so 1,700,000,000,900,000 gives an expiry of 1,700,000,000 + 34,560,000 =
    // 1,734,560,000.
    auto creation = std::stoll(r[7]);
    // expiry in seconds, the others in microseconds since 1970
    EXPECT_EQ(std::stoll(r[5]), creation / 1000000 + 400LL * 86400);
    EXPECT_GE(std::stoll(r[6]), creation);
    EXPECT_EQ(r[8], "1");
    EXPECT_EQ(r[9], "2");
    EXPECT_EQ(r[10], "0");
  }
}

TEST(BrowserDatabases, LargestCookieTableKeepsLeadingRows) {
  // 24 cookies with the largest values: the page holds only the first ones.
  SqlTable cookies{"cookies", "CREATE TABLE cookies(n INTEGER NOT NULL, encrypted_value BLOB NOT NULL)", {}};
  // Each blob is 203 bytes with its prefix, so a row takes about 211 bytes and a 2-byte pointer.
  // Nineteen such rows fit in the 4,088 bytes after the page header, well inside the bounds below.
  for (int i = 0; i < 24; ++i) cookies.Rows.push_back({SqlValue::Int(i), SqlValue::Blob(chromeBlob(200))});
  SqliteFile db(buildSQLite({sqlMeta(24), cookies}, 3));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
  auto n = db.Int("SELECT count(*) FROM cookies");
  EXPECT_LT(n, 24);
  EXPECT_GT(n, 10);
  // The values of n start at 0 in row order, so a largest value of count - 1 shows that the rows
  // left out are the last ones.
  EXPECT_EQ(db.Int("SELECT max(n) FROM cookies"), n - 1);
}

// Two calls with the same persona must differ, because the values and the free pages are random.
TEST(BrowserDatabases, EachCallDrawsAnew) {
  Gen g = Persona();
  for (const DbCase& c : kDatabases) EXPECT_NE(c.gen(g), c.gen(g)) << c.name;
}

}  // namespace
}  // namespace veq::baits
