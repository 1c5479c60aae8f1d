/*
 * Opens generated database bytes with SQLite so that tests can query them. The constructor goes
 * through a randomly named temporary file, which the destructor deletes after closing the
 * database. If writing or opening fails, db_ stays null, error_ holds the reason and Query returns
 * no rows.
 */
#include "baits/testing/sqlite_reader.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "baits/random.h"

namespace veq::baits::testing {

SqliteFile::SqliteFile(const std::string& bytes) {
  path_ = (std::filesystem::temp_directory_path() / ("veq-sqlite-" + Hex(randBytes(8)) + ".db")).string();
  {
    // The inner block closes the stream, so all bytes are in the file before SQLite opens it.
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      error_ = "cannot write " + path_;
      return;
    }
  }
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close.
    error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

SqliteFile::~SqliteFile() {
  if (db_) sqlite3_close(db_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<std::vector<std::string>> SqliteFile::Query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  if (!db_) return rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // SQL errors come back as a row, so a failed comparison shows their text.
    rows.push_back({"ERROR: " + std::string(sqlite3_errmsg(db_))});
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          row.push_back("NULL");
          break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
          // SQLite gives a null pointer for an empty blob, which becomes x''.
          row.push_back("x'" + Hex(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))) + "'");
          break;
        }
        default: {
          // Fetch the text before its length: this call converts numbers, so 42 becomes "42" with
          // 2 bytes.
          auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.push_back(std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // Rows read before a failure are kept, with the error after them.
  if (rc != SQLITE_DONE) rows.push_back({"ERROR: " + std::string(sqlite3_errmsg(db_))});
  sqlite3_finalize(st);
  return rows;
}

std::string SqliteFile::One(const std::string& sql) {
  auto rows = Query(sql);
  // A result of another shape gives a marker such as "<0 rows>", on which Int throws.
  if (rows.size() != 1 || rows[0].size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
  return rows[0][0];
}

std::int64_t SqliteFile::Int(const std::string& sql) { return std::stoll(One(sql)); }

}  // namespace veq::baits::testing
