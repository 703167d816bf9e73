// A store on a real SQLite file in a temporary folder, with a fake clock and a
// trim gate of its own, and small helpers to read and write rows directly.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/time.h"
#include "db/database.h"
#include "support/backend_process.h"

namespace halcyra::db::testing {

// 2025-06-15 12:00:00 UTC.
inline Time StartTime() { return Time::FromUnix(1749988800); }

// The outcome of a call without its value.
template <typename T>
Status AsStatus(const Result<T>& r) {
  if (r) return {};
  return Fail(r.error());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  std::string Folder() const { return home_.path() + "/.halcyra"; }
  std::string File() const { return Folder() + "/halcyra.db"; }

  // Closes the store (when open) and runs a start on the same file.
  void Reopen() {
    if (db_) (void)db_->Close();
    db_.reset();
    auto opened = Open(Folder(), Options{&clock_, &gate_});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
  }

  // Runs statements on a connection of the store.
  void Sql(const std::string& sql) {
    auto done = db_->WithConnection([&](Conn& conn) -> Status {
      char* err = nullptr;
      int rc = sqlite3_exec(conn.handle(), sql.c_str(), nullptr, nullptr, &err);
      std::string text = err ? err : "";
      sqlite3_free(err);
      if (rc != 0) return Fail(text);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
  }

  // The first column of the first row as text ("" when there is no row).
  std::string Scalar(const std::string& sql) {
    std::string value;
    auto done = db_->WithConnection([&](Conn& conn) -> Status {
      auto found = FirstRow(conn, sql, [&](const Stmt& s) { value = s.Text(0); });
      if (!found) return Fail(found.error());
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().message() << "\n" << sql;
    return value;
  }
  int64_t Count(const std::string& sql) {
    std::string value = Scalar(sql);
    return value.empty() ? 0 : std::stoll(value);
  }

  halcyra::testing::TempHome home_;
  FakeClock clock_{StartTime()};
  TrimGate gate_{clock_};
  std::shared_ptr<DB> db_;
};

}  // namespace halcyra::db::testing
