// Opening the store: file, modes, connection settings, schema, repairs,
// seeds, and the store's behaviour around Close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/database.h"
#include "logger/logger.h"
#include "store_fixture.h"

namespace halcyra::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs statements on a file directly, before or after the store has it.
void RawSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied and the handle closed before the assert, because a failing ASSERT
  // returns from the function and would skip whatever follows it.
  std::string text = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// Permission bits of a path, including the setuid, setgid and sticky bits. A path that cannot be
// read gives 0, which no test here expects, so a missing file shows up as a failed comparison.
// stat follows symbolic links, so for a link the result is the mode of its target.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets an environment variable and the umask for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts the variable back as it was, which includes removing it again if it was not set before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive this
  // object; a string literal does.
  const char* name_;
  // Empty means the variable was unset, which is a different state from being set to an empty
  // string.
  std::optional<std::string> old_;
};

// Changes the umask for one scope. The mask belongs to the whole process, so files made by other
// threads in the meantime are affected too.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so one call both sets the new mask and yields the one to
  // restore.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The part of a group that the seed tests compare. It has equality and a stream operator so that
// gtest can match whole rows and print them when they differ.
struct GroupRow {
  std::string name;
  int64_t order;
  bool predefined;
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
  // Prints name, order and p for predefined or c for custom, so the first seed reads dev:1p in a
  // failure message.
  friend std::ostream& operator<<(std::ostream& os, const GroupRow& g) {
    return os << g.name << ":" << g.order << (g.predefined ? "p" : "c");
  }
};

// Reads the groups in the order the store returns them. ASSERT cannot be used in a function that
// returns a value, so a failed read is recorded with EXPECT and goes on as an empty list.
std::vector<GroupRow> Groups(DB& db) {
  auto groups = db.GetGroups();
  EXPECT_TRUE(groups.has_value());
  std::vector<GroupRow> rows;
  for (const ClusterGroup& g : groups.value_or(std::vector<ClusterGroup>{})) {
    rows.push_back({g.name, g.order, g.is_predefined});
  }
  return rows;
}

// ---------------------------------------------------------------- first start

TEST(StoreOpen, FirstStartInHomeCreatesPrivateFolderFileTablesAndSeeds) {
  halcyra::testing::TempHome home;
  // Declared after home, so HOME is restored before the temporary folder object is destroyed.
  ScopedEnv env("HOME", home.path());
  ScopedUmask mask(0);  // modes must not depend on the umask
  auto opened = New();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<DB> db = *opened;
  const std::string folder = home.path() + "/.halcyra";
  const std::string file = folder + "/halcyra.db";
  // New() takes no path, so this shows that it derives the location from HOME.
  EXPECT_EQ(db->path(), file);

  // A write makes sure the WAL side files exist.
  ASSERT_TRUE(db->SetClusterAlias("c1", "one").has_value());
  EXPECT_EQ(ModeOf(folder), 0700);
  EXPECT_EQ(ModeOf(file), 0600);
  EXPECT_EQ(ModeOf(file + "-wal"), 0600);
  EXPECT_EQ(ModeOf(file + "-shm"), 0600);

  std::set<std::string> tables;
  ASSERT_TRUE(db->WithConnection([&](Conn& conn) {
                  return ForEachRow(conn, "SELECT name FROM sqlite_master WHERE type = 'table'",
                                    [&](const Stmt& s) { tables.insert(s.Text(0)); });
                }).has_value());
  // The whole set is compared, so an extra table fails the test as well as a missing one. An
  // AUTOINCREMENT column would add SQLite's own sqlite_sequence table to the result.
  EXPECT_EQ(tables, (std::set<std::string>{"cluster_groups", "cluster_assignments", "cluster_aliases",
                                           "sso_sessions", "sso_active_accounts", "cluster_metrics_settings",
                                           "searchable_resources", "indexing_statuses", "search_histories",
                                           "k8s_events", "event_listeners", "list_snapshots"}));

  // ElementsAre also checks the sequence, which the fixed indexes 0 and 4 used for the
  // descriptions below rely on.
  EXPECT_THAT(Groups(*db), ElementsAre(GroupRow{"dev", 1, true}, GroupRow{"qa", 2, true}, GroupRow{"stg", 3, true},
                                       GroupRow{"prod", 4, true}, GroupRow{"lab", 5, true}));
  auto groups = db->GetGroups();
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ((*groups)[0].description, "Development environments");
  EXPECT_EQ((*groups)[4].description, "Lab/Experimental environments");
  for (const ClusterGroup& g : *groups) EXPECT_FALSE(g.is_deleted);
  ASSERT_TRUE(db->Close().has_value());
}

// With a zero umask, a parent made with the usual 0777 would stay open to everybody. Each level
// made on the way must therefore be 0700, not just the last one.
TEST(StoreOpen, MissingParentsAreCreatedPrivate) {
  halcyra::testing::TempHome home;
  ScopedUmask mask(0);
  auto opened = Open(home.path() + "/a/b/.halcyra");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(ModeOf(home.path() + "/a"), 0700);
  EXPECT_EQ(ModeOf(home.path() + "/a/b"), 0700);
  EXPECT_EQ(ModeOf(home.path() + "/a/b/.halcyra"), 0700);
}

TEST(StoreOpen, ExistingFolderAndFileKeepTheirModes) {
  halcyra::testing::TempHome home;
  const std::string folder = home.path() + "/.halcyra";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0750);
  // Creating a table makes SQLite write the file, which then exists before the chmod and before
  // the store opens it. Modes 0750 and 0640 differ from the store's own 0700 and 0600, so a store
  // that reset them would be noticed.
  RawSql(folder + "/halcyra.db", "CREATE TABLE t(x)");
  ::chmod((folder + "/halcyra.db").c_str(), 0640);
  auto opened = Open(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The write brings the WAL file into being. The store has to stay open for the checks below,
  // since SQLite deletes that file when the last connection closes normally.
  ASSERT_TRUE((*opened)->SetClusterAlias("c1", "one").has_value());
  EXPECT_EQ(ModeOf(folder), 0750);
  EXPECT_EQ(ModeOf(folder + "/halcyra.db"), 0640);
  EXPECT_EQ(ModeOf(folder + "/halcyra.db-wal"), 0640);  // SQLite copies the file's mode
}

// The store file as a symbolic link: SQLite reads through it, and the file
// it points to never has its mode changed.
TEST(StoreOpen, LinkedFileIsOpenedThroughTheLinkAndKeepsItsMode) {
  halcyra::testing::TempHome home;
  ScopedUmask mask(0);
  const std::string folder = home.path() + "/.halcyra";
  const std::string outside = home.path() + "/elsewhere";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(outside);
  // One kind of link target, with how to make it and what opening through the link must give.
  struct Case {
    std::string name;
    std::function<void(const std::string& target)> make;  // empty: the target stays missing
    std::string error;                                     // empty: the store opens
  };
  // The second target holds 4096 bytes of x, which lack the header every SQLite file starts with,
  // so opening reaches the file and then fails on its content.
  const Case cases[] = {
      {"store file elsewhere", [](const std::string& t) { RawSql(t, "CREATE TABLE t(x)"); }, ""},
      {"file that is no database",
       [](const std::string& t) { std::ofstream(t) << std::string(4096, 'x'); },
       "file is not a database"},
      {"link to nothing", nullptr, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the index of the case, so the targets are named
    // 0, 1 and 2 and no case sees the file of another.
    const std::string target = outside + "/" + std::to_string(&c - cases);
    const std::string link = folder + "/halcyra.db";
    // Removes the link left by the previous case, not the file it points to. In the first round
    // there is nothing to remove, which is not an error.
    std::filesystem::remove(link);
    // A null std::function tests as false, which leaves the target of the last case missing.
    if (c.make) {
      c.make(target);
      ::chmod(target.c_str(), 0644);
    }
    std::filesystem::create_symlink(target, link);
    auto opened = Open(folder);
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_TRUE((*opened)->SetClusterAlias("c1", "one").has_value());
      (void)(*opened)->Close();
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_THAT(opened.error().message(), HasSubstr(c.error));
    }
    // Whether the open succeeded or failed, the link must still be a link and not have been
    // replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    if (c.make) {
      // The target was given 0644, so a store that tightened the file to 0600 through the link
      // would be caught here.
      EXPECT_EQ(ModeOf(target), 0644);
    } else {
      // SQLite could create a missing file at the far end of a link. The store must report the
      // error and leave nothing there.
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// A regular file stands where a parent folder is needed. No folder can be made below it, whatever
// rights the test runs with.
TEST(StoreOpen, FolderThatCannotBeMadeFailsTheStart) {
  halcyra::testing::TempHome home;
  RawSql(home.path() + "/plain-file", "CREATE TABLE t(x)");
  auto opened = Open(home.path() + "/plain-file/.halcyra");
  ASSERT_FALSE(opened.has_value());
  // The message names the path component that is in the way, not the full folder that was asked
  // for.
  EXPECT_EQ(opened.error().message(), "mkdir " + home.path() + "/plain-file: not a directory");
}

// SQLite's default page is 4096 bytes, and the size can no longer be changed once the database is
// in WAL mode. 8192 together with wal therefore shows that the page size was set first.
TEST_F(StoreTest, NewFileHas8KiBPagesAndWal) {
  EXPECT_EQ(Scalar("PRAGMA page_size"), "8192");
  EXPECT_EQ(Scalar("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, EveryConnectionHasBusyTimeoutWalAndNormalSync) {
  // Hold several connections at once so that the pool opens new ones.
  constexpr int kHolders = 4;
  // Guards settings, which the callbacks of all holders append to.
  std::mutex mu;
  std::vector<std::string> settings;
  // Counts the callbacks that have started and is not lowered again. Each callback spins until it
  // reaches 4, so four connections must be out at the same time; with a lower pool limit the test
  // would hang.
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    threads.emplace_back([&] {
      // ASSERT inside the lambda ends only that thread's function, not the test. The size check
      // after the joins catches a holder that delivered nothing.
      ASSERT_TRUE(db_->WithConnection([&](Conn& conn) -> Status {
                       ++inside;
                       while (inside.load() < kHolders) std::this_thread::yield();
                       std::string row;
                       for (const char* pragma : {"PRAGMA busy_timeout", "PRAGMA journal_mode", "PRAGMA synchronous"}) {
                         // The busy timeout and the synchronous level belong to a connection,
                         // while WAL mode is stored in the file. The first two would be missing on
                         // a connection that was opened without its own setup.
                         auto found = FirstRow(conn, pragma, [&](const Stmt& s) { row += s.Text(0) + " "; });
                         if (!found) return Fail(found.error());
                       }
                       std::lock_guard<std::mutex> lock(mu);
                       settings.push_back(row);
                       return {};
                     }).has_value());
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(settings.size(), static_cast<size_t>(kHolders));
  // Each value is followed by a space, hence the one at the end. The timeout is in milliseconds
  // and synchronous 1 is NORMAL.
  for (const std::string& s : settings) EXPECT_EQ(s, "5000 wal 1 ");
}

TEST_F(StoreTest, TimesAreStoredAsUtcText) {
  std::vector<K8sEvent> events(1);
  events[0].uid = "u1";
  events[0].event_time = Time::FromUnix(1749988800, 500000000, 5 * 3600);  // 17:00:00.5+05:00
  ASSERT_TRUE(db_->StoreEvents("c1", events).has_value());
  // The instant is turned to UTC before it is written, and the fraction is cut to the digits it
  // needs: half a second is .5, not .500000000.
  EXPECT_EQ(Scalar("SELECT event_time FROM k8s_events"), "2025-06-15 12:00:00.5+00:00");
  // This field was left unset, and a zero time is stored as the first instant of year 1 rather
  // than as NULL.
  EXPECT_EQ(Scalar("SELECT first_timestamp FROM k8s_events"), "0001-01-01 00:00:00+00:00");
  // The creation time comes from the fixture's clock, not from the event, so it has no fraction.
  EXPECT_EQ(Scalar("SELECT created_at FROM k8s_events"), "2025-06-15 12:00:00+00:00");
}

// ---------------------------------------------------------------- seeds and renumbering

TEST_F(StoreTest, DeletedPredefinedGroupIsNotRevivedByTheNextStart) {
  ASSERT_TRUE(db_->DeleteGroup(2).has_value());  // "qa"
  Reopen();
  // Deleting only flags the row. One row that is still flagged after the restart shows that
  // seeding neither cleared the flag nor added a second qa.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cluster_groups WHERE name = 'qa'"), 1);
  EXPECT_EQ(Scalar("SELECT is_deleted FROM cluster_groups WHERE name = 'qa'"), "1");
  for (const GroupRow& g : Groups(*db_)) EXPECT_NE(g.name, "qa");
}

// For predefined groups the start puts the built-in order and description back, so edits to these
// two fields last only until the next start.
TEST_F(StoreTest, PredefinedOrderAndDescriptionAreRestoredAtStart) {
  ASSERT_TRUE(db_->UpdateGroup(4, "", "my production").has_value());
  ASSERT_TRUE(db_->UpdateGroupOrder({{4, 9}}).has_value());
  Reopen();
  // Both fields are joined into one text so that a single query checks them: order 9 is 4 again
  // and the edited description is gone.
  EXPECT_EQ(Scalar("SELECT sort_order || ' ' || description FROM cluster_groups WHERE name = 'prod'"),
            "4 Production environments");
}

// Orders 1 to 5 belong to the predefined groups. Live custom groups below 6 are numbered from 6 in
// id order: a goes from 0 to 6 and c from 2 to 7. b already has 7 and keeps it, so two groups may
// share an order. d is deleted and stays at 1.
TEST_F(StoreTest, CustomGroupsBelowSixAreMovedUpInIdOrder) {
  Sql("INSERT INTO cluster_groups (name, description, is_predefined, is_deleted, sort_order) VALUES "
      "('a', '', 0, 0, 0), ('b', '', 0, 0, 7), ('c', '', 0, 0, 2), ('d', '', 0, 1, 1)");
  Reopen();
  EXPECT_EQ(Scalar("SELECT group_concat(name || '=' || sort_order, ' ') FROM "
                   "(SELECT * FROM cluster_groups WHERE is_predefined = 0 ORDER BY id)"),
            "a=6 b=7 c=7 d=1");
}

// A group made by the user under a built-in name wins: it keeps its own description and order, and
// is not turned into a predefined one.
TEST(StoreSeeds, CustomDevGroupBlocksTheSeedOfDev) {
  halcyra::testing::TempHome home;
  const std::string folder = home.path() + "/.halcyra";
  std::filesystem::create_directories(folder);
  RawSql(folder + "/halcyra.db",
         "CREATE TABLE cluster_groups (id integer PRIMARY KEY, name text NOT NULL, description text, "
         "is_predefined numeric DEFAULT false, is_deleted numeric DEFAULT false, sort_order integer DEFAULT 0);"
         "INSERT INTO cluster_groups (name, description, is_predefined, is_deleted, sort_order) "
         "VALUES ('dev', 'mine', 0, 0, 8);");
  auto opened = Open(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto groups = (*opened)->GetGroups();
  ASSERT_TRUE(groups.has_value());
  // Counts the matches instead of stopping at the first, so a second dev added by the seeding
  // would be found.
  int devs = 0;
  for (const ClusterGroup& g : *groups) {
    if (g.name != "dev") continue;
    ++devs;
    EXPECT_FALSE(g.is_predefined);
    EXPECT_EQ(g.description, "mine");
    EXPECT_EQ(g.order, 8);
  }
  EXPECT_EQ(devs, 1);
  EXPECT_EQ(groups->size(), 5u);  // qa, stg, prod, lab seeded beside it
}

// ---------------------------------------------------------------- search key repair

TEST(StoreSearchRepair, FourColumnNaturalKeyIsReplacedAndOldestDuplicatesKept) {
  halcyra::testing::TempHome home;
  const std::string folder = home.path() + "/.halcyra";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/halcyra.db";
  // The old index covers cluster, kind, name and namespace and is not unique, so the file can hold
  // rows that a unique key over five columns would refuse. They have to go before such an index
  // can be built.
  RawSql(file,
         "CREATE TABLE searchable_resources (id integer PRIMARY KEY, resource_id text NOT NULL, cluster text NOT "
         "NULL, kind text NOT NULL, api_version text, name text NOT NULL, namespace text, labels text, annotations "
         "text, description text, keywords text, category text, resource_group text, resource_version text, "
         "created_at datetime, updated_at datetime, indexed_at datetime);"
         "CREATE INDEX idx_sr_natural_key ON searchable_resources(cluster, kind, name, namespace);"
         "INSERT INTO searchable_resources (id, resource_id, cluster, kind, name, namespace, resource_group) VALUES "
         "(1, 'r1', 'c', 'Pod', 'p', 'ns', ''),"
         "(2, 'r2', 'c', 'Pod', 'p', 'ns', ''),"          // duplicate of 1
         "(3, 'r3', 'c', 'Pod', 'p', 'ns', 'metrics'),"   // another group: kept
         "(4, 'r4', 'c', 'Pod', 'p', 'ns', 'metrics'),"   // duplicate of 3
         "(5, 'r5', 'c', 'Pod', 'q', 'ns', '');");
  auto opened = Open(folder);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::string index_sql;
  std::vector<int64_t> ids;
  ASSERT_TRUE((*opened)
                  ->WithConnection([&](Conn& conn) -> Status {
                    // sqlite_master keeps the text of the CREATE INDEX statement, so its wording
                    // shows whether the index of that name is still the old one.
                    auto found = FirstRow(
                        conn, "SELECT sql FROM sqlite_master WHERE name = 'idx_sr_natural_key'",
                        [&](const Stmt& s) { index_sql = s.Text(0); });
                    if (!found) return Fail(found.error());
                    return ForEachRow(conn, "SELECT id FROM searchable_resources ORDER BY id",
                                      [&](const Stmt& s) { ids.push_back(s.Int(0)); });
                  })
                  .has_value());
  EXPECT_THAT(index_sql, HasSubstr("UNIQUE"));
  EXPECT_THAT(index_sql, HasSubstr("resource_group"));
  // Rows 1 and 2 agree in all five columns, as do 3 and 4, and the lowest id of each pair stays.
  // Row 5 has a different name and is not a duplicate.
  EXPECT_THAT(ids, ElementsAre(1, 3, 5));
  // The repaired key is enforced: the same five columns upsert one row.
  std::vector<SearchableResource> rows(1);
  // The resource id is new, but cluster, kind, name, namespace and the empty group equal those of
  // row 1. The upsert must therefore update that row and not add a fourth.
  rows[0].resource_id = "r9";
  rows[0].cluster = "c";
  rows[0].kind = "Pod";
  rows[0].name = "p";
  rows[0].namespace_ = "ns";
  ASSERT_TRUE((*opened)->BatchUpsertSearchableResources(rows).has_value());
  auto page = (*opened)->SearchResources("", {}, 10, 0);
  ASSERT_TRUE(page.has_value());
  // The second member is the total number of matches, and the empty query matches all rows.
  EXPECT_EQ(page->second, 3);
}

// ---------------------------------------------------------------- snapshots at start

TEST_F(StoreTest, SnapshotsOlderThanThirtyDaysArePurgedAtStart) {
  // The age of a snapshot at the time of the restart, and whether it should survive.
  struct Case {
    const char* topic;
    std::chrono::seconds age;
    bool kept;
  };
  const Case cases[] = {
      {"31-days", std::chrono::hours(24 * 31), false},
      {"30-days-and-1s", std::chrono::hours(24 * 30) + std::chrono::seconds(1), false},
      {"29-days", std::chrono::hours(24 * 29), true},
      {"fresh", std::chrono::seconds(0), true},
  };
  for (const Case& c : cases) {
    // The clock is moved back before saving, so the snapshot gets a time that lies the wanted age
    // before the start time.
    clock_.SetWall(StartTime().Add(-c.age));
    ASSERT_TRUE(db_->SaveListSnapshot(c.topic, "c1", "[]").has_value());
  }
  // The clock must be back at the start time before Reopen, because the purge measures ages
  // against the time of the start. One second over thirty days is then already too old.
  clock_.SetWall(StartTime());
  Reopen();
  for (const Case& c : cases) {
    auto items = db_->GetListSnapshot(c.topic);
    EXPECT_EQ(items.has_value(), c.kept) << c.topic;
    if (!c.kept) {
      EXPECT_EQ(items.error().message(), "record not found") << c.topic;
    }
  }
}

TEST(StoreSnapshotsBroken, FailingSnapshotMigrationDoesNotStopTheStart) {
  halcyra::testing::TempHome home;
  const std::string folder = home.path() + "/.halcyra";
  std::filesystem::create_directories(folder);
  // A view in the table's place: it cannot be indexed or written.
  RawSql(folder + "/halcyra.db", "CREATE VIEW list_snapshots AS SELECT 'x' AS topic");
  std::vector<std::string> log;
  std::mutex mu;
  // The sink captures log and mu by reference. It is taken out again right after the open and
  // before any assert, since an assert that returned early would leave a sink pointing at dead
  // locals.
  logger::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    log.emplace_back(line);
  });
  auto opened = Open(folder);
  logger::SetSink(nullptr);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The failed migration is reported once, and a start that is otherwise normal logs nothing else.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], HasSubstr("[DB] snapshot table migration failed, list snapshots disabled: "));
  // With the table unusable, both snapshot calls must return an error rather than pretend to have
  // worked.
  EXPECT_FALSE((*opened)->SaveListSnapshot("t", "c", "[]").has_value());
  EXPECT_FALSE((*opened)->GetListSnapshot("t").has_value());
  // Everything else works.
  EXPECT_EQ((*opened)->GetGroups()->size(), 5u);
  ASSERT_TRUE((*opened)->SetClusterAlias("c", "a").has_value());
}

// The counterpart of the test above: only the snapshot table is optional. With a view in the place
// of the events table the store must refuse to open.
TEST(StoreOpen, MigrationFailureOfAnotherTableFailsTheStart) {
  halcyra::testing::TempHome home;
  const std::string folder = home.path() + "/.halcyra";
  std::filesystem::create_directories(folder);
  RawSql(folder + "/halcyra.db", "CREATE VIEW k8s_events AS SELECT 1 AS id");
  auto opened = Open(folder);
  ASSERT_FALSE(opened.has_value());
  // Checks just one word, so the test does not depend on the full wording of the error.
  EXPECT_THAT(opened.error().message(), HasSubstr("view"));
}

// ---------------------------------------------------------------- close

TEST_F(StoreTest, EveryOperationFailsCleanlyAfterClose) {
  ASSERT_TRUE(db_->Close().has_value());
  ASSERT_TRUE(db_->Close().has_value());  // idempotent
  // One record each, because an empty event batch is a no-op and would say little about a closed
  // store.
  std::vector<K8sEvent> events(1);
  std::vector<SearchableResource> rows(1);
  SSOSession session;
  // The calls run while this list is being built, so all of them have been made before the first
  // check. AsStatus drops the value of a result so that calls with different return types fit into
  // one list.
  const std::vector<std::pair<const char*, Status>> calls = {
      {"GetGroups", AsStatus(db_->GetGroups())},
      {"CreateGroup", AsStatus(db_->CreateGroup("x", ""))},
      {"SetClusterAlias", db_->SetClusterAlias("c", "a")},
      {"SaveSSOSession", db_->SaveSSOSession(session)},
      {"StoreEvents", db_->StoreEvents("c", events)},
      {"BatchUpsert", db_->BatchUpsertSearchableResources(rows)},
      {"GetListSnapshot", AsStatus(db_->GetListSnapshot("t"))},
      {"WithConnection", db_->WithConnection([](Conn&) -> Status { return {}; })},
      {"WithTransaction", db_->WithTransaction([](Conn&) -> Status { return {}; })},
  };
  for (const auto& [name, result] : calls) {
    ASSERT_FALSE(result.has_value()) << name;
    // Both the text and the kind are checked, so callers may rely on either to recognise a closed
    // store.
    EXPECT_EQ(result.error().message(), "sql: database is closed") << name;
    EXPECT_TRUE(result.error().Is(ErrorKind::kClosed)) << name;
  }
}

TEST_F(StoreTest, CloseWaitsForTheStatementInFlight) {
  // entered tells that the worker holds a connection, release lets it go on, and finished is set
  // after its statement has run but before the connection is handed back.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    auto done = db_->WithConnection([&](Conn& conn) -> Status {
      entered = true;
      while (!release.load()) std::this_thread::yield();
      auto s = conn.Exec("SELECT COUNT(*) FROM cluster_groups");
      finished = true;
      return s;
    });
    EXPECT_TRUE(done.has_value());
  });
  while (!entered.load()) std::this_thread::yield();
  // finished must already be true when Close returns. That holds only if Close waited for the
  // worker's callback.
  std::thread closer([&] { ASSERT_TRUE(db_->Close().has_value()); EXPECT_TRUE(finished.load()); });
  // Close has begun (or is about to): new calls are refused while the first
  // one is still running.
  while (db_->GetGroups().has_value()) std::this_thread::yield();
  // The loop above ends only once a call has been refused, so Close is known to be under way while
  // the worker still holds its connection. Releasing earlier could let the worker finish before
  // Close began, and the test would prove nothing.
  release = true;
  closer.join();
  worker.join();
}

// Closing under load must not bring out any third outcome, such as an SQLite error from a
// connection that was closed during a call.
TEST_F(StoreTest, CallsRacingCloseEitherSucceedOrReportClosed) {
  constexpr int kThreads = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::atomic<int> closed{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (!stop.load()) {
        Status s;
        // The thread number shifts the starting point, so the threads do not all make the same
        // call at the same time. Thread 0 starts with a read and thread 1 with an alias.
        switch ((t + i++) % 3) {
          case 0: s = AsStatus(db_->GetGroups()); break;
          case 1: s = db_->SetClusterAlias(fmt::format("c{}", t), "a"); break;
          default: {
            // The second event has no UID and so takes the plain insert path, while the first goes
            // through the look-up by UID.
            std::vector<K8sEvent> events(2);
            events[0].uid = fmt::format("u{}-{}", t, i);
            s = db_->StoreEvents("c", events);
          }
        }
        if (s) {
          ++ok;
        } else if (s.error().message() == "sql: database is closed") {
          ++closed;
          // The threads stop only after more than 50 refusals, so calls keep coming well after
          // Close has begun. Without refusals the loops would not end.
          if (closed.load() > 50) stop = true;
        } else {
          ++other;
          ADD_FAILURE() << s.error().message();
        }
      }
    });
  }
  while (ok.load() < 30) std::this_thread::yield();
  // At least 30 calls have succeeded by now, so the run covers the time both before and after
  // closing.
  ASSERT_TRUE(db_->Close().has_value());
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(closed.load(), 0);
}

// ---------------------------------------------------------------- shared-cache locking

TEST_F(StoreTest, ConcurrentWritersAndReadersAllSucceed) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<K8sEvent> events(20);
        // Writer, batch and index make each UID unique, so every event is an insert and the row
        // counts at the end are exact.
        for (int i = 0; i < 20; ++i) events[i].uid = fmt::format("{}-{}-{}", w, b, i);
        if (auto s = db_->StoreEvents(fmt::format("cluster-{}", w), events); !s) {
          ++failures;
          ADD_FAILURE() << s.error().message();
        }
        std::vector<SearchableResource> rows(5);
        for (int i = 0; i < 5; ++i) {
          rows[i].resource_id = fmt::format("{}-{}-{}", w, b, i);
          rows[i].cluster = fmt::format("cluster-{}", w);
          rows[i].kind = "Pod";
          rows[i].name = rows[i].resource_id;
        }
        if (auto s = db_->BatchUpsertSearchableResources(rows); !s) {
          ++failures;
          ADD_FAILURE() << s.error().message();
        }
      }
    });
  }
  // The readers query the two tables that the writers fill, so reads and writes compete for the
  // same table locks.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (auto e = db_->GetClusterEvents("cluster-0", 50); !e) {
          ++failures;
          ADD_FAILURE() << e.error().message();
        }
        if (auto g = db_->SearchResources("pod", {}, 10, 0); !g) {
          ++failures;
          ADD_FAILURE() << g.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    // 15 batches of 20 give 300 rows per cluster, far below the limit at which old events are
    // trimmed.
    EXPECT_EQ(*db_->GetEventCount(fmt::format("cluster-{}", w)), kBatches * 20);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM searchable_resources"), kWriters * kBatches * 5);
}

// Covers the three ways out of the callback: success commits, while a returned error and an
// exception both roll back and reach the caller unchanged.
TEST_F(StoreTest, WithTransactionCommitsOrRollsBack) {
  ASSERT_TRUE(db_->WithTransaction([](Conn& conn) {
                   return conn.Exec("INSERT INTO cluster_aliases (cluster_name, alias) VALUES (?, ?)", "a", "1");
                 }).has_value());
  auto failed = db_->WithTransaction([](Conn& conn) -> Status {
    if (auto s = conn.Exec("INSERT INTO cluster_aliases (cluster_name, alias) VALUES (?, ?)", "b", "2"); !s) return s;
    return Fail("stop");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "stop");
  EXPECT_THROW((void)db_->WithTransaction([](Conn& conn) -> Status {
                 (void)conn.Exec("INSERT INTO cluster_aliases (cluster_name, alias) VALUES (?, ?)", "c", "3");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  auto aliases = db_->GetAllClusterAliases();
  ASSERT_TRUE(aliases.has_value());
  // Only the first alias is left. The inserts of b and c had succeeded inside their transactions,
  // so their absence shows a real rollback.
  EXPECT_EQ(*aliases, (std::map<std::string, std::string>{{"a", "1"}}));
}

// ---------------------------------------------------------------- pool

TEST(StorePool, BoundsOpenAndIdleConnectionsAndRefusesAfterClose) {
  halcyra::testing::TempHome home;
  // At most 3 connections may be open and at most 2 may stay idle.
  Pool pool("file:" + home.path() + "/p.db?cache=shared&mode=rwc", nullptr, 3, 2);
  {
    // Lives in an inner block so that the leases are handed back before the counts below are read.
    std::vector<Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto lease = pool.Acquire();
      ASSERT_TRUE(lease.has_value());
      leases.push_back(std::move(*lease));
    }
    EXPECT_EQ(pool.stats().open, 3);
    // A fourth waits until one is handed back.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      auto lease = pool.Acquire();
      EXPECT_TRUE(lease.has_value());
      got = true;
    });
    // Gives the waiter time to reach the limit. If it is slow, got is still false, so the delay
    // can make the check weaker but not make it fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    // Destroying a lease returns its connection, which is what wakes the waiter.
    leases.pop_back();
    waiter.join();
    EXPECT_TRUE(got.load());
  }
  EXPECT_EQ(pool.stats().open, 2);  // one closed: only two stay idle
  EXPECT_EQ(pool.stats().idle, 2);
  ASSERT_TRUE(pool.Close().has_value());
  // Close also closes the two idle connections, so none is left open.
  EXPECT_EQ(pool.stats().open, 0);
  auto refused = pool.Acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sql: database is closed");
}

TEST(StorePool, LeaseLeftInsideATransactionIsRolledBack) {
  halcyra::testing::TempHome home;
  // With room for a single connection, the second Acquire must get the very one that was left
  // inside the transaction.
  Pool pool("file:" + home.path() + "/p.db?cache=shared&mode=rwc", nullptr, 1, 1);
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((**lease).Exec("CREATE TABLE t(x)").has_value());
    // The block ends without a commit, so the lease goes back with the transaction still open. The
    // table was made before Begin and is therefore not undone with the row.
    ASSERT_TRUE((**lease).Begin().has_value());
    ASSERT_TRUE((**lease).Exec("INSERT INTO t VALUES (1)").has_value());
  }
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE((**lease).InTransaction());
  // Starts at -1 so that a callback that did not run cannot be mistaken for an empty table.
  int64_t count = -1;
  ASSERT_TRUE(FirstRow(**lease, "SELECT COUNT(*) FROM t", [&](const Stmt& s) { count = s.Int(0); }).has_value());
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace halcyra::db::testing
