// Reads rows of the telemetry database back for assertions.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace llm_testing {

// One row as column name -> text (nothing for NULL).
using SqlRow = std::map<std::string, std::optional<std::string>>;

// Opens read-only, so a missing database throws instead of being created empty. Values come back
// in SQLite's text form: a REAL 16 reads as "16.0", an INTEGER 1 as "1".
inline std::vector<SqlRow> query_rows(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // Copied before the close, because the message text belongs to the connection.
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  std::vector<SqlRow> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    SqlRow row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      // Copied into a string because the next step invalidates the pointer. Columns that share a
      // name collapse into the last one, so alias them in the query.
      row[sqlite3_column_name(stmt, i)] =
          text != nullptr ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt;
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

}  // namespace llm_testing
