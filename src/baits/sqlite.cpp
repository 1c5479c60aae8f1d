/*
 * Writes SQLite database files byte by byte and fills them with made-up rows shaped like browser
 * stores. Each generator builds its tables from random draws, some also from the site pool or the
 * person's details in Gen, and ends in buildSQLite. That function gives each table one leaf page
 * through sqlLeaf, then adds the file header and optional free pages; sqlRecord, sqlVarint and
 * sqlInt encode the rows. No interior, overflow or index pages are made, so a table can't grow
 * past its page, and a row's values must follow the column order of its CREATE TABLE text.
 */
#include "baits/sqlite.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "baits/content.h"
#include "baits/random.h"
#include "base/strings.h"

namespace veq::baits {
namespace {

// The largest payload a table leaf cell holds without an overflow page: usable size - 35.
constexpr std::size_t kMaxLocalPayload = kSqlPageSize - 35;

// SQLite stores its fixed-width numbers highest byte first: 0x1234 becomes 12 34. Bits above the
// low 16 are dropped.
void Put16(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 8 & 0xFF);
  p[1] = static_cast<char>(v & 0xFF);
}

void Put32(char* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 3046001 (0x2E7A71) is written as 00 2E 7A 71.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i) & 0xFF);
}

std::int64_t UnixMicro(const Time& t) { return t.Unix() * 1000000 + t.Nanos() / 1000; }

constexpr std::int64_t kMicrosPerHour = 3600LL * 1000000;
constexpr std::int64_t kWebkitOffset = 11644473600000000LL;  // microseconds from 1601 to 1970

}  // namespace

// SQLite's variable-length integer: 7-bit groups, highest first, with the high bit set on the
// bytes that have another after them. 300 is 2 * 128 + 44, so it becomes 82 2C.
std::string sqlVarint(std::uint64_t v) {
  std::string out;
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return out;
  }
  // Eight 7-bit groups hold 56 bits, which is also what buf below has room for. Larger values take
  // the nine-byte form, whose 8 * 7 + 8 bits cover all 64.
  if (v > (std::uint64_t{1} << 56) - 1) {
    // Eight 7-bit groups with the high bit set, then the lowest 8 bits whole.
    out.resize(9);
    out[8] = static_cast<char>(v & 0xFF);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      out[static_cast<std::size_t>(i)] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    return out;
  }
  char buf[8];
  int n = 0;
  while (v > 0) {
    buf[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  }
  // buf was filled lowest group first, so it's emitted backwards; buf[0] comes out last and alone
  // keeps its high bit clear, which ends the number.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(buf[i] | (i > 0 ? 0x80 : 0)));
  return out;
}

// Returns the record's serial type and the body bytes that go with it. 0 and 1 are expressed by
// types 8 and 9 with no body; other values take the narrowest of 1, 2, 4 or 8 bytes. 443 gives
// type 2 with body 01 BB, and -1 gives type 1 with body FF.
SqlInt sqlInt(std::int64_t v) {
  if (v == 0) return {8, {}};
  if (v == 1) return {9, {}};
  auto be = [v](int bytes) {
    std::string b(static_cast<std::size_t>(bytes), '\0');
    // Converting to unsigned keeps the two's complement bits, so the low bytes taken below read
    // back as the same negative number at the chosen width.
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < bytes; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * (bytes - 1 - i)) & 0xFF);
    return b;
  };
  if (v >= -128 && v <= 127) return {1, be(1)};
  if (v >= -32768 && v <= 32767) return {2, be(2)};
  if (v >= -2147483648LL && v <= 2147483647LL) return {4, be(4)};
  // Type 6 is the code for an eight-byte integer, not a length of six. The three- and six-byte
  // forms, types 3 and 5, aren't used, so such values just take the next wider form.
  return {6, be(8)};
}

// A record is a header of serial types followed by the bodies in the same order. A row holding
// just the text "-1" becomes 02 11 2D 31: header length 2, type 13 + 2 * 2 = 17, then the two
// characters.
std::string sqlRecord(const SqlRow& values) {
  std::string types, bodies;
  for (const SqlValue& v : values) {
    switch (v.kind) {
      case SqlValue::Kind::Null:
        types += sqlVarint(0);
        break;
      case SqlValue::Kind::Int: {
        auto [type, body] = sqlInt(v.i);
        types += sqlVarint(type);
        bodies += body;
        break;
      }
      case SqlValue::Kind::Blob:
        // Blobs take even types from 12 and text takes odd types from 13, so the type carries both
        // kind and length: a 36-byte blob is 84, and a reader gets back (84 - 12) / 2 = 36.
        types += sqlVarint(12 + 2 * static_cast<std::uint64_t>(v.s.size()));
        bodies += v.s;
        break;
      case SqlValue::Kind::Text:
        types += sqlVarint(13 + 2 * static_cast<std::uint64_t>(v.s.size()));
        bodies += v.s;
        break;
    }
  }
  // The header length counts itself: one byte while the whole stays below 128, else two.
  std::uint64_t headerLen = types.size() + 1;
  // With 126 type bytes the length is 127 and still fits one byte. With 127 it would be 128, which
  // needs a two-byte varint, so the header grows to 129. Two bytes reach 16383.
  if (headerLen > 127) headerLen = types.size() + 2;
  return sqlVarint(headerLen) + types + bodies;
}

// Fills one table leaf page whose b-tree header starts at h. Cell pointers grow upward from h + 8
// while cells grow downward from the page's end. Rows are taken in order until one doesn't fit;
// that row and those after it are left out, and the return value says how many went in. The span
// must cover a whole page.
std::size_t sqlLeaf(std::span<char> page, std::size_t h, const std::vector<SqlRow>& rows) {
  char* p = page.data();
  std::size_t contentStart = kSqlPageSize;
  std::size_t pointerEnd = h + 8;
  std::size_t placed = 0;
  for (const SqlRow& row : rows) {
    std::string record = sqlRecord(row);
    // A cell is the payload size, the rowid and the record. Rowids count up from 1, which keeps
    // the cells in the ascending key order a table b-tree requires.
    std::string cell = sqlVarint(record.size()) + sqlVarint(placed + 1) + record;
    // A payload beyond what a leaf cell holds would need an overflow page, which this writer does
    // not make: such a row ends the page like one that doesn't fit.
    if (record.size() > kMaxLocalPayload) break;
    // The first test keeps the unsigned subtraction in the second from wrapping round. Of the 18
    // bytes, two are for this row's pointer and 16 stay free between pointers and cells.
    if (cell.size() > contentStart || contentStart - cell.size() < pointerEnd + 18) break;
    contentStart -= cell.size();
    std::copy(cell.begin(), cell.end(), p + contentStart);
    Put16(p + pointerEnd, static_cast<std::uint32_t>(contentStart));
    pointerEnd += 2;
    ++placed;
  }
  // 0x0D marks a table leaf. The fields after it are the first free block (none), the cell count,
  // the start of the cell content and the fragmented byte count. They're written after the loop
  // because the count and start are known only then; an empty table gets count 0 and a start equal
  // to the page size.
  p[h] = 0x0D;
  Put16(p + h + 1, 0);
  Put16(p + h + 3, static_cast<std::uint32_t>(placed));
  Put16(p + h + 5, static_cast<std::uint32_t>(contentStart));
  p[h + 7] = 0;
  return placed;
}

// Lays out the file as page 1 for header and schema, pages 2 to T + 1 for the tables, then, if n
// is positive, a freelist trunk page and n free pages. Four tables and n = 5 give 11 pages: 1
// schema, 2 to 5 tables, 6 trunk, 7 to 11 free. With n at zero or below there's no trunk either.
std::string buildSQLite(const std::vector<SqlTable>& tables, int n) {
  const std::size_t T = tables.size();
  const std::size_t freePages = n > 0 ? static_cast<std::size_t>(n) : 0;
  const std::size_t pages = freePages > 0 ? T + freePages + 2 : T + 1;
  std::string file(kSqlPageSize * pages, '\0');
  // SQLite numbers pages from 1, hence the minus one. The spans point into file's buffer, so file
  // must not be resized while they're in use.
  auto page = [&](std::size_t number) { return std::span<char>(file.data() + kSqlPageSize * (number - 1), kSqlPageSize); };

  std::vector<SqlRow> schema;
  for (std::size_t i = 0; i < T; ++i) {
    const SqlTable& t = tables[i];
    // The columns of sqlite_schema: type, name, table name, root page and SQL. The root page i + 2
    // has to match the page the table's rows are written to just below.
    schema.push_back({SqlValue::Text("table"), SqlValue::Text(t.Name), SqlValue::Text(t.Name),
                      SqlValue::Int(static_cast<std::int64_t>(i + 2)), SqlValue::Text(t.SQL)});
    sqlLeaf(page(i + 2), 0, t.Rows);
  }
  // Page 1 begins with the 100-byte database header, so its b-tree header sits at 100. The cell
  // pointers still count from the start of the page.
  sqlLeaf(page(1), 100, schema);

  char* h = file.data();
  static constexpr char kMagic[] = "SQLite format 3";
  std::copy(kMagic, kMagic + 16, h);  // with its zero byte
  Put16(h + 16, static_cast<std::uint32_t>(kSqlPageSize));
  // Format versions 1 and 1 mean the rollback journal, not WAL. Byte 20 reserves no space at the
  // end of pages, which the kMaxLocalPayload sum relies on, and the format fixes the next three
  // bytes at 64, 32 and 32.
  h[18] = 1;
  h[19] = 1;
  h[20] = 0;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  auto counter = static_cast<std::uint32_t>(3 + rint(400));
  Put32(h + 24, counter);
  Put32(h + 28, static_cast<std::uint32_t>(pages));
  // First the trunk's page number, then the number of pages on the freelist, which counts the
  // trunk itself and is therefore one more than freePages.
  Put32(h + 32, freePages > 0 ? static_cast<std::uint32_t>(T + 2) : 0);
  Put32(h + 36, freePages > 0 ? static_cast<std::uint32_t>(freePages + 1) : 0);
  Put32(h + 40, static_cast<std::uint32_t>(T));
  // Schema format 4 is what permits serial types 8 and 9, which sqlInt uses for 0 and 1. The 1 at
  // offset 56 declares the text as UTF-8.
  Put32(h + 44, 4);
  Put32(h + 56, 1);
  // Must equal the change counter at offset 24; SQLite trusts the page count at offset 28 only
  // while the two agree.
  Put32(h + 92, counter);
  Put32(h + 96, 3046001);

  if (freePages > 0) {
    auto trunk = page(T + 2);
    // The trunk's first four bytes stay zero, meaning no further trunk follows. All free page
    // numbers must therefore fit in this page after its 8-byte start; the largest count asked for
    // in this file, 119, ends at byte 484.
    Put32(trunk.data() + 4, static_cast<std::uint32_t>(freePages));
    for (std::size_t k = 0; k < freePages; ++k) {
      Put32(trunk.data() + 8 + 4 * k, static_cast<std::uint32_t>(T + 3 + k));
      // SQLite doesn't interpret the content of free leaf pages, so random bytes there leave the
      // database readable.
      std::string junk = randBytes(kSqlPageSize);
      auto free = page(T + 3 + k);
      std::copy(junk.begin(), junk.end(), free.data());
    }
  }
  return file;
}

SqlTable sqlMeta(int version) {
  SqlTable t{"meta", "CREATE TABLE meta(key LONGVARCHAR NOT NULL, value LONGVARCHAR)", {}};
  t.Rows.push_back({SqlValue::Text("mmap_status"), SqlValue::Text("-1")});
  t.Rows.push_back({SqlValue::Text("version"), SqlValue::Text(std::to_string(version))});
  // The compatible version is one below the version, so 40 is paired with 39. Both are stored as
  // text, as the value column is a character type.
  t.Rows.push_back({SqlValue::Text("last_compatible_version"), SqlValue::Text(std::to_string(version - 1))});
  return t;
}

Time past(std::int64_t days) {
  // The leading 1 keeps the result at least a minute in the past, even for days = 0. past(120)
  // lands between 1 and 172800 minutes ago.
  auto minutes = 1 + rint(days * 1440);
  return Now().Add(-std::chrono::minutes(minutes));
}

// Microseconds since 1601, the scale of the Chrome-style login and cookie tables: Unix time 0
// becomes 11644473600000000.
std::int64_t webkitTime(const Time& t) { return UnixMicro(t) + kWebkitOffset; }

// The prefix Chrome puts before encrypted values, then n random bytes; the result is n + 3 bytes
// long.
std::string chromeBlob(std::size_t n) { return "v10" + randBytes(n); }

// Returns distinct sites in random order by drawing indexes again when they repeat. Capping want
// at the pool size is what lets the loop end; a count of zero or less gives an empty list.
std::vector<Site> someSites(int count) {
  const auto& pool = sites();
  std::size_t want = std::min<std::size_t>(count > 0 ? static_cast<std::size_t>(count) : 0, pool.size());
  std::vector<std::size_t> drawn;
  while (drawn.size() < want) {
    auto k = static_cast<std::size_t>(rint(static_cast<std::int64_t>(pool.size())));
    if (std::find(drawn.begin(), drawn.end(), k) == drawn.end()) drawn.push_back(k);
  }
  std::vector<Site> out;
  for (auto k : drawn) out.push_back(pool[k]);
  return out;
}

// Keeps the last two labels behind a leading dot: "accounts.google.com" becomes ".google.com", and
// a host of one or two labels is kept whole.
std::string cookieDomain(std::string_view host) {
  auto labels = str::Split(host, ".");
  std::string out(1, '.');
  if (labels.size() <= 2) {
    out += host;
  } else {
    out += labels[labels.size() - 2];
    out += '.';
    out += labels.back();
  }
  return out;
}

// ---- the five databases ----

std::string genLoginData(const Gen& g) {
  SqlTable logins{
      "logins",
      "CREATE TABLE logins (origin_url VARCHAR NOT NULL, action_url VARCHAR, username_element VARCHAR, username_value "
      "VARCHAR, password_element VARCHAR, password_value BLOB, submit_element VARCHAR, signon_realm VARCHAR NOT NULL, "
      "date_created INTEGER NOT NULL, blacklisted_by_user INTEGER NOT NULL, scheme INTEGER NOT NULL, password_type "
      "INTEGER, times_used INTEGER, form_data BLOB, display_name VARCHAR, icon_url VARCHAR, federation_url VARCHAR, "
      "skip_zero_click INTEGER, generation_upload_status INTEGER, possible_username_pairs BLOB, id INTEGER PRIMARY KEY "
      "AUTOINCREMENT, date_last_used INTEGER NOT NULL DEFAULT 0, moving_blocked_for BLOB, date_password_modified INTEGER "
      "NOT NULL DEFAULT 0, sender_email VARCHAR, sender_name VARCHAR, date_received INTEGER, "
      "sharing_notification_displayed INTEGER NOT NULL DEFAULT 0, keychain_identifier BLOB, sender_profile_image_url "
      "VARCHAR)",
      {}};
  using V = SqlValue;
  // Three to seven sites, with one login row for each.
  for (const Site& site : someSites(static_cast<int>(3 + rint(5)))) {
    std::int64_t created = webkitTime(past(400));
    // About one login in three uses the user name, the rest the e-mail address.
    std::string user = rint(3) == 0 ? g.User : g.Email;
    // Values are matched to columns by position alone, so a new column needs its value at the same
    // place. The NULL for id is how SQLite stores an INTEGER PRIMARY KEY: the value is read from
    // the rowid. Creation and password change share one time.
    logins.Rows.push_back({
        V::Text(std::string(site.login)),                         // origin_url
        V::Text(std::string(site.login)),                         // action_url
        V::Text("email"),                                         // username_element
        V::Text(user),                                            // username_value
        V::Text("password"),                                      // password_element
        V::Blob(chromeBlob(static_cast<std::size_t>(36 + rint(14)))),  // password_value
        V::Text(""),                                              // submit_element
        V::Text(fmt::format("https://{}/", site.host)),           // signon_realm
        V::Int(created),                                          // date_created
        V::Int(0), V::Int(0), V::Int(0),                          // blacklisted_by_user, scheme, password_type
        V::Int(1 + rint(40)),                                     // times_used
        V::Null(),                                                // form_data
        V::Text(""), V::Text(""), V::Text(""),                    // display_name, icon_url, federation_url
        V::Int(0), V::Int(0),                                     // skip_zero_click, generation_upload_status
        V::Null(), V::Null(),                                     // possible_username_pairs, id
        V::Int(created + rint(2000) * kMicrosPerHour),            // date_last_used
        V::Null(),                                                // moving_blocked_for
        V::Int(created),                                          // date_password_modified
        V::Null(), V::Null(),                                     // sender_email, sender_name
        V::Int(0), V::Int(0),                                     // date_received, sharing_notification_displayed
        V::Null(), V::Null(),                                     // keychain_identifier, sender_profile_image_url
    });
  }
  SqlTable sequence{"sqlite_sequence", "CREATE TABLE sqlite_sequence(name,seq)", {}};
  // SQLite keeps the highest id handed out to an AUTOINCREMENT table here, so it must not fall
  // below the largest rowid. Four rows give 4 to 9, where a surplus looks like rows since deleted.
  sequence.Rows.push_back({V::Text("logins"), V::Int(static_cast<std::int64_t>(logins.Rows.size()) + rint(6))});
  SqlTable stats{"stats",
                 "CREATE TABLE stats (origin_domain VARCHAR NOT NULL, username_value VARCHAR, dismissal_count INTEGER, "
                 "update_time INTEGER NOT NULL)",
                 {}};
  return buildSQLite({sqlMeta(40), std::move(logins), std::move(sequence), std::move(stats)},
                     static_cast<int>(2 + rint(14)));
}

std::string genCookies(const Gen&) {
  static constexpr std::string_view kNames[] = {"SID",     "HSID", "SSID",        "session",    "sessionid", "auth_token",
                                                "csrftoken", "_ga", "remember_me", "LOGIN_INFO", "c_user",    "xs"};
  SqlTable cookies{
      "cookies",
      "CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL, name "
      "TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL, expires_utc INTEGER NOT "
      "NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL, has_expires "
      "INTEGER NOT NULL, is_persistent INTEGER NOT NULL, priority INTEGER NOT NULL, samesite INTEGER NOT NULL, "
      "source_scheme INTEGER NOT NULL, source_port INTEGER NOT NULL, last_update_utc INTEGER NOT NULL, source_type "
      "INTEGER NOT NULL, has_cross_site_ancestor INTEGER NOT NULL)",
      {}};
  using V = SqlValue;
  for (const Site& site : someSites(static_cast<int>(4 + rint(5)))) {
    // One to three cookies for a site, each with its own age and name.
    auto count = 1 + rint(3);
    for (std::int64_t k = 0; k < count; ++k) {
      std::int64_t created = webkitTime(past(120));
      std::string name = pick(kNames);
      // The plain value stays empty because the content sits in encrypted_value. Expiry is 400
      // days after creation, and rint(3) - 1 spreads samesite over -1, 0 and 1.
      cookies.Rows.push_back({
          V::Int(created),                                          // creation_utc
          V::Text(cookieDomain(site.host)),                         // host_key
          V::Text(""),                                              // top_frame_site_key
          V::Text(name),                                            // name
          V::Text(""),                                              // value
          V::Blob(chromeBlob(static_cast<std::size_t>(48 + rint(60)))),  // encrypted_value
          V::Text("/"),                                             // path
          V::Int(created + 400 * 24 * kMicrosPerHour),              // expires_utc
          V::Int(1),                                                // is_secure
          V::Int(rint(2)),                                          // is_httponly
          V::Int(created + rint(500) * kMicrosPerHour),             // last_access_utc
          V::Int(1), V::Int(1), V::Int(1),                          // has_expires, is_persistent, priority
          V::Int(rint(3) - 1),                                      // samesite
          V::Int(2),                                                // source_scheme
          V::Int(443),                                              // source_port
          V::Int(created),                                          // last_update_utc
          V::Int(0), V::Int(0),                                     // source_type, has_cross_site_ancestor
      });
    }
  }
  return buildSQLite({sqlMeta(24), std::move(cookies)}, static_cast<int>(3 + rint(20)));
}

std::string genWebData(const Gen& g) {
  using V = SqlValue;
  SqlTable autofill{"autofill",
                    "CREATE TABLE autofill (name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created INTEGER "
                    "DEFAULT 0, date_last_used INTEGER DEFAULT 0, count INTEGER DEFAULT 1)",
                    {}};
  const std::pair<const char*, std::string> fields[] = {
      {"email", g.Email}, {"username", g.User}, {"firstname", g.First}, {"lastname", g.Last}, {"name", g.First + " " + g.Last},
  };
  for (const auto& [name, value] : fields) {
    // These dates are plain Unix seconds, unlike the 1601-based microseconds of the login and
    // cookie tables; 5000000 seconds is just under 58 days.
    std::int64_t created = past(300).Unix();
    autofill.Rows.push_back({V::Text(name), V::Text(value), V::Text(str::ToLower(value)), V::Int(created),
                             V::Int(created + rint(5000000)), V::Int(1 + rint(30))});
  }

  // Stored without the guid's PRIMARY KEY: this file has no index to back it.
  std::string cardsSQL = str::ReplaceAll(
      "CREATE TABLE credit_cards (guid VARCHAR PRIMARY KEY, name_on_card VARCHAR, expiration_month INTEGER, "
      "expiration_year INTEGER, card_number_encrypted BLOB, date_modified INTEGER NOT NULL DEFAULT 0, origin VARCHAR "
      "DEFAULT '', use_count INTEGER NOT NULL DEFAULT 0, use_date INTEGER NOT NULL DEFAULT 0, billing_address_id "
      "VARCHAR, nickname VARCHAR)",
      "guid VARCHAR PRIMARY KEY", "guid VARCHAR");
  SqlTable cards{"credit_cards", cardsSQL, {}};
  // Byte counts of 4, 2, 2, 2 and 6 give the usual 8-4-4-4-12 digit groups.
  std::string guid = fmt::format("{}-{}-{}-{}-{}", Hex(randBytes(4)), Hex(randBytes(2)), Hex(randBytes(2)),
                                 Hex(randBytes(2)), Hex(randBytes(6)));
  // year_month_day converts from whole days, so the clock time is floored to a day first.
  auto today = std::chrono::floor<std::chrono::days>(Now().Sys());
  int year = static_cast<int>(std::chrono::year_month_day(today).year());
  // The expiry year starts at next year, so the card is still valid whichever month is drawn. The
  // encrypted number is 47 bytes, prefix included.
  cards.Rows.push_back({
      V::Text(guid),
      V::Text(g.First + " " + g.Last),
      V::Int(1 + rint(12)),
      V::Int(year + 1 + rint(4)),
      V::Blob(chromeBlob(44)),
      V::Int(past(200).Unix()),
      V::Text("https://www.amazon.com/"),
      V::Int(1 + rint(9)),
      V::Int(past(60).Unix()),
      V::Text(""),
      V::Text(""),
  });

  SqlTable keywords{"keywords",
                    "CREATE TABLE keywords (id INTEGER PRIMARY KEY, short_name VARCHAR NOT NULL, keyword VARCHAR NOT NULL, "
                    "favicon_url VARCHAR NOT NULL, url VARCHAR NOT NULL, safe_for_autoreplace INTEGER, originating_url "
                    "VARCHAR, date_created INTEGER DEFAULT 0, usage_count INTEGER DEFAULT 0)",
                    {}};
  // The NULL id reads back as the rowid, so the two search engines get ids 1 and 2 from their
  // order here.
  keywords.Rows.push_back({V::Null(), V::Text("Google"), V::Text("google.com"),
                           V::Text("https://www.google.com/favicon.ico"), V::Text("{google:baseURL}search?q={searchTerms}"),
                           V::Int(1), V::Text(""), V::Int(0), V::Int(0)});
  keywords.Rows.push_back({V::Null(), V::Text("Bing"), V::Text("bing.com"), V::Text("https://www.bing.com/sa/simg/favicon-2x.ico"),
                           V::Text("https://www.bing.com/search?q={searchTerms}"), V::Int(1), V::Text(""), V::Int(0),
                           V::Int(0)});
  return buildSQLite({sqlMeta(78), std::move(autofill), std::move(cards), std::move(keywords)},
                     static_cast<int>(4 + rint(18)));
}

std::string genKey4(const Gen&) {
  using V = SqlValue;
  SqlTable meta{"metaData", "CREATE TABLE metaData (id, item1, item2)", {}};
  // The start of a DER structure naming PBES2 (1.2.840.113549.1.5.13).
  static constexpr unsigned char kPBES2[] = {0x30, 0x81, 0x80, 0x30, 0x66, 0x06, 0x09, 0x2A,
                                             0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};
  // The array has no closing zero, so sizeof is exactly its 16 bytes; with the random tail the
  // blob is 131 bytes long.
  meta.Rows.push_back({V::Text("password"), V::Blob(randBytes(20)),
                       V::Blob(std::string(reinterpret_cast<const char*>(kPBES2), sizeof kPBES2) + randBytes(115))});
  SqlTable priv{"nssPrivate", "CREATE TABLE nssPrivate (id INTEGER PRIMARY KEY, a0, a1, a2, a3, a11, a102, a103, a104)", {}};
  // The explicit lengths matter: built from a plain C string, a value that begins with a zero byte
  // would come out empty.
  priv.Rows.push_back({V::Null(), V::Blob(std::string("\x00\x00\x00\x04", 4)), V::Blob(std::string(1, '\x01')),
                       V::Blob(std::string(1, '\x00')), V::Null(), V::Blob(std::string("\x30\x81\x90", 3) + randBytes(144)),
                       V::Blob(randBytes(16)), V::Blob(std::string(1, '\x01')), V::Blob(std::string(1, '\x01'))});
  return buildSQLite({std::move(meta), std::move(priv)}, static_cast<int>(60 + rint(12)));
}

std::string genMozCookies(const Gen&) {
  static constexpr std::string_view kNames[] = {"SID", "session", "sessionid", "auth_token", "csrftoken", "remember_me",
                                                "c_user"};
  using V = SqlValue;
  SqlTable cookies{"moz_cookies",
                   "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name "
                   "TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, "
                   "isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, "
                   "rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0)",
                   {}};
  for (const Site& site : someSites(static_cast<int>(4 + rint(5)))) {
    // Kept as a Time because this table mixes units: expiry is in seconds, while creation and last
    // access are in microseconds, both counted from 1970.
    Time created = past(120);
    std::int64_t micros = UnixMicro(created);
    std::string name = pick(kNames);
    // The value column is readable text here: 24 to 63 random bytes give 32 to 84 characters of
    // unpadded URL-style Base64.
    cookies.Rows.push_back({
        V::Null(),                                                                   // id
        V::Text(""),                                                                 // originAttributes
        V::Text(name),                                                               // name
        V::Text(Base64RawURL(randBytes(static_cast<std::size_t>(24 + rint(40))))),   // value
        V::Text(cookieDomain(site.host)),                                            // host
        V::Text("/"),                                                                // path
        V::Int(created.Unix() + 400LL * 24 * 3600),                                  // expiry
        V::Int(micros + rint(500) * kMicrosPerHour),                                 // lastAccessed
        V::Int(micros),                                                              // creationTime
        V::Int(1),                                                                   // isSecure
        V::Int(rint(2)),                                                             // isHttpOnly
        V::Int(0), V::Int(0), V::Int(0),                                             // inBrowserElement, sameSite, rawSameSite
        V::Int(2),                                                                   // schemeMap
    });
  }
  // Adds 20 to 119 free pages, so the file's size varies far more through them than through its
  // few rows.
  return buildSQLite({std::move(cookies)}, static_cast<int>(20 + rint(100)));
}

}  // namespace veq::baits
