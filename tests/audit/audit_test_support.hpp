// Fixtures shared by the audit tests: the sqlite3 command-line tool run on a database file (to
// build old-format fixtures and to look at results independently of our wrapper) and an
// application object holding nothing but the state registry. Test threads only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/audit_state.hpp"
#include "support/test_support.hpp"

namespace ot::test {

// Runs sql through `sqlite3 -batch -bail` on db and answers what it printed (list mode, "|"
// between columns). A failure of the tool fails the test. Bounded by timeout(1).
inline std::string sqlite_cli(const TempDir& tmp, const std::filesystem::path& db,
                              const std::string& sql) {
  const auto in = tmp / "cli-in.sql";
  const auto out = tmp / "cli-out.txt";
  write_file(in, sql);
  const std::string command = fmt::format("timeout 30 sqlite3 -batch -bail '{}' < '{}' > '{}' 2>&1",
                                          db.string(), in.string(), out.string());
  const int status = std::system(command.c_str());
  std::string output = read_file(out);
  EXPECT_EQ(status, 0) << "sqlite3 failed on: " << sql << "\n" << output;
  return output;
}

// One text per row of sql run on the store's own connection, columns joined by "|", NULL as
// "-". A statement that doesn't prepare fails the test.
inline std::vector<std::string> query_rows(audit::Audit& audit, const std::string& sql) {
  auto db = audit.connection()->lock();
  auto s = db->prepare(sql);
  EXPECT_TRUE(s) << sql;
  std::vector<std::string> out;
  while (s && s->step().value_or(false)) {
    std::string row;
    for (int i = 0; i < s->column_count(); ++i) {
      if (i) row += "|";
      row += s->column_text(i).value_or("-");
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace ot::test
