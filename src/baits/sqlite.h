// A small writer of SQLite 3 database files, without a database engine: one leaf page per table,
// no index, no overflow or interior pages, optional free pages of random bytes. Enough for the
// fake browser databases.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baits/persona.h"
#include "base/timex.h"

namespace veq::baits {

inline constexpr std::size_t kSqlPageSize = 4096;

// One column value: NULL, an integer, a BLOB or UTF-8 text.
struct SqlValue {
  enum class Kind { Null, Int, Blob, Text };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::string s;

  static SqlValue Null() { return {}; }
  static SqlValue Int(std::int64_t v) { return {Kind::Int, v, {}}; }
  static SqlValue Blob(std::string b) { return {Kind::Blob, 0, std::move(b)}; }
  static SqlValue Text(std::string t) { return {Kind::Text, 0, std::move(t)}; }
};
using SqlRow = std::vector<SqlValue>;

struct SqlTable {
  std::string Name;
  std::string SQL;  // the CREATE TABLE statement stored in the schema
  std::vector<SqlRow> Rows;
};

// A whole database file: the tables in their order (table i has its root at page i+2), then a
// freelist trunk and n free pages of random bytes when n > 0.
std::string buildSQLite(const std::vector<SqlTable>& tables, int n);
// Fills one leaf table page (header at offset h) with the leading rows that fit; rowids from 1.
// Returns how many rows were placed.
std::size_t sqlLeaf(std::span<char> page, std::size_t h, const std::vector<SqlRow>& rows);
// One record: header (its length, then the serial types) and the bodies.
std::string sqlRecord(const SqlRow& values);
// The serial type and big-endian body of an integer.
struct SqlInt {
  std::uint64_t type = 0;
  std::string body;
};
SqlInt sqlInt(std::int64_t v);
// The SQLite variable-length integer.
std::string sqlVarint(std::uint64_t v);
// Chromium's "meta" table at the given version.
SqlTable sqlMeta(int version);

// A moment within the last `days` days, a whole number of minutes (at least one) before now.
Time past(std::int64_t days);
// Microseconds since 1601-01-01 UTC.
std::int64_t webkitTime(const Time& t);
// "v10" and n random bytes: a value encrypted with a Chromium profile's key.
std::string chromeBlob(std::size_t n);
// Up to count distinct sites, in the order drawn.
std::vector<Site> someSites(int count);
// "." and the host's last two labels (the whole host when it has at most two).
std::string cookieDomain(std::string_view host);

}  // namespace veq::baits
