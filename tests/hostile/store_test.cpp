// The store path as a careless user or another program may leave it: a link
// to a file elsewhere, a corrupt file, a directory, a home folder the process
// may not write. The real binary fails its start as a store that cannot be
// opened does (exit 2, no port line) or starts, and whatever was there keeps
// its mode and its bytes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/backend_process.h"

namespace halcyra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string MakeFolder(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}

void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kept(x); INSERT INTO kept VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// What `stat` tells of a path (links followed), and its bytes for a file.
struct Snapshot {
  mode_t mode = 0;
  off_t size = 0;
  timespec mtime{};
  std::string bytes;
  bool operator==(const Snapshot& o) const {
    return mode == o.mode && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           bytes == o.bytes;
  }
};

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
  return os << "mode " << std::oct << s.mode << std::dec << ", " << s.size << " bytes, mtime " << s.mtime.tv_sec
            << "." << s.mtime.tv_nsec;
}

std::optional<Snapshot> Take(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Snapshot s{st.st_mode, st.st_size, st.st_mtim, S_ISREG(st.st_mode) ? ReadFile(path) : ""};
  return s;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// Runs the binary with `home`; as root (whom folder modes do not stop) it
// runs as nobody, so that a folder without write permission means what it
// means for the user.
BackendProcess::Options BinaryIn(const std::string& home, bool unprivileged) {
  BackendProcess::Options o;
  o.env = {{"HOME", home}, {"PORT", "0"}};
  if (unprivileged && ::geteuid() == 0) {
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", HALCYRA_BINARY};
  } else {
    o.program = HALCYRA_BINARY;
  }
  return o;
}

TEST(HostileStore, StartFailsOrGoesOnAndLeavesWhatWasThereAsItWas) {
  struct Case {
    std::string name;
    // Prepares HOME (and the folder outside it); returns the path whose
    // state must not change.
    std::function<std::string(const std::string& home, const std::string& outside)> prepare;
    bool starts = false;          // else: exit 2 without the port line
    bool unprivileged = false;    // run as a user that folder modes stop
    bool bytes_may_change = false;  // a store that opens is written to
  };
  const Case cases[] = {
      {"store path a link to a foreign file outside HOME",
       [](const std::string& home, const std::string& outside) {
         const std::string target = outside + "/notes.txt";
         WriteFile(target, std::string(8192, 'n'));
         ::chmod(target.c_str(), 0644);
         fs::create_directories(home + "/.halcyra");
         fs::create_symlink(target, home + "/.halcyra/halcyra.db");
         return target;
       }},
      {"store path a link to a store outside HOME",
       [](const std::string& home, const std::string& outside) {
         const std::string target = outside + "/shared.db";
         MakeDatabase(target);
         ::chmod(target.c_str(), 0644);
         fs::create_directories(home + "/.halcyra");
         fs::create_symlink(target, home + "/.halcyra/halcyra.db");
         return target;
       },
       true, false, true},
      {"corrupt store file",
       [](const std::string& home, const std::string&) {
         const std::string file = home + "/.halcyra/halcyra.db";
         fs::create_directories(home + "/.halcyra");
         std::string junk;
         for (int i = 0; i < 16384; ++i) junk.push_back(static_cast<char>((i * 7919) % 251));
         WriteFile(file, junk);
         ::chmod(file.c_str(), 0644);
         return file;
       }},
      {"store path a directory",
       [](const std::string& home, const std::string&) { return MakeFolder(home + "/.halcyra/halcyra.db", 0755); }},
      {"read-only HOME",
       [](const std::string& home, const std::string&) {
         ::chmod(home.c_str(), 0555);
         return home;
       },
       false, true},
      {"read-only store folder",
       [](const std::string& home, const std::string&) { return MakeFolder(home + "/.halcyra", 0555); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempHome outside;
    ::chmod(home.path().c_str(), 0755);  // nobody may enter it
    const std::string watched = c.prepare(home.path(), outside.path());
    const auto before = Take(watched);
    ASSERT_TRUE(before.has_value());
    const auto outside_before = Entries(outside.path());

    BackendProcess process(BinaryIn(home.path(), c.unprivileged));
    ASSERT_TRUE(process.Start());
    auto line = process.FirstLine(30s);
    if (c.starts) {
      ASSERT_TRUE(line.has_value()) << process.Stderr();
      EXPECT_GT(BackendProcess::ParsePortLine(*line), 0);
      process.Signal(SIGTERM);
      EXPECT_EQ(process.Wait(40s), std::optional<int>(0));
    } else {
      EXPECT_FALSE(line.has_value()) << *line;
      EXPECT_EQ(process.Wait(30s), std::optional<int>(2)) << process.Stderr();
      EXPECT_NE(process.Stderr().find("panic: "), std::string::npos) << process.Stderr();
    }

    const auto after = Take(watched);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->mode, before->mode);
    if (!c.bytes_may_change) {
      EXPECT_EQ(*after, *before);
      // Nothing was made beside a file outside HOME either (no -wal, -shm).
      EXPECT_EQ(Entries(outside.path()), outside_before);
    } else {
      std::string store = ReadFile(watched);
      EXPECT_EQ(store.rfind("SQLite format 3", 0), 0u);
      EXPECT_TRUE(fs::is_symlink(home.path() + "/.halcyra/halcyra.db"));
    }
    ::chmod(home.path().c_str(), 0755);  // so that the temporary home can go
    if (fs::exists(home.path() + "/.halcyra")) ::chmod((home.path() + "/.halcyra").c_str(), 0755);
  }
}

}  // namespace
}  // namespace halcyra::testing
