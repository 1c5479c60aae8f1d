// Reads generated database bytes back with the real SQLite library (tests only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace veq::baits::testing {

class SqliteFile {
 public:
  // Writes the bytes to a temporary file and opens it read-only.
  explicit SqliteFile(const std::string& bytes);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }
  // Every row of the query, each value as text ("NULL" for NULL, hex "x'..'" for BLOBs).
  std::vector<std::vector<std::string>> Query(const std::string& sql);
  // The single value of a one-row, one-column query.
  std::string One(const std::string& sql);
  std::int64_t Int(const std::string& sql);

 private:
  std::string path_;
  std::string error_;
  sqlite3* db_ = nullptr;
};


}  // namespace veq::baits::testing
