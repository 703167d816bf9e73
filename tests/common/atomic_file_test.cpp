/*
 * Runs WriteFileAtomic and ReadFileLimited against real files in a temporary folder that the
 * fixture gives to each test. The write tests lay down an old state with Put, call the writer,
 * then compare contents through Slurp, permission bits through ModeOf and the folder's names
 * through Entries. A temp file left behind would show up there as an extra name. Where a write has
 * to fail, the result must carry an error and whatever stood at the path must survive. The reader
 * tests cover the size cap and the refusal of anything but regular files.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/atomic_file.h"
#include "support/backend_process.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as "", so an empty result alone does not prove that the
// file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// caller looks at the file. An existing file is truncated and keeps its mode.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits, so
  // 0100644 becomes 0644.
  return st.st_mode & 07777;
}

// Names in `dir` other than the expected ones: leftovers of temp files.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Folder iteration has no fixed order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testing::TempHome tmp_;
  std::string Path(const std::string& name) const { return tmp_.path() + "/" + name; }
};

TEST_F(AtomicFileTest, NewFileGetsTheDefaultMode) {
  // With the umask cleared, the modes found below are those the writer asked for; a umask of 077
  // could turn 0644 into 0600. The umask belongs to the whole process, so it is put back after the
  // writes.
  mode_t old_umask = umask(0);
  ASSERT_TRUE(WriteFileAtomic(Path("config"), "secret: yes\n").has_value());
  ASSERT_TRUE(WriteFileAtomic(Path("public"), "x", 0644).has_value());
  umask(old_umask);
  EXPECT_EQ(Slurp(Path("config")), "secret: yes\n");
  EXPECT_EQ(ModeOf(Path("config")), 0600u);
  EXPECT_EQ(ModeOf(Path("public")), 0644u);
  EXPECT_EQ(Entries(tmp_.path()), (std::vector<std::string>{"config", "public"}));
}

TEST_F(AtomicFileTest, ExistingFileKeepsItsMode) {
  // The call below passes 0600, which differs from three of these modes, so the mode of the
  // existing file has to win over the argument. All four let the owner write, which Put needs on
  // the next round.
  for (mode_t mode : {0644u, 0640u, 0600u, 0755u}) {
    Put(Path("kubeconfig"), "old");
    ASSERT_EQ(chmod(Path("kubeconfig").c_str(), mode), 0);
    ASSERT_TRUE(WriteFileAtomic(Path("kubeconfig"), "new contents", 0600).has_value());
    EXPECT_EQ(Slurp(Path("kubeconfig")), "new contents");
    EXPECT_EQ(ModeOf(Path("kubeconfig")), mode);
  }
  // Empty contents are a valid file too.
  ASSERT_TRUE(WriteFileAtomic(Path("kubeconfig"), "").has_value());
  // Slurp gives "" for a missing file too; the check of the folder's names that follows shows that
  // the file is still there.
  EXPECT_EQ(Slurp(Path("kubeconfig")), "");
  EXPECT_EQ(Entries(tmp_.path()), (std::vector<std::string>{"kubeconfig"}));
}

TEST_F(AtomicFileTest, WritesThroughSymlinksAndKeepsThem) {
  fs::create_directories(Path("real"));
  Put(Path("real/config"), "old");
  ASSERT_EQ(chmod(Path("real/config").c_str(), 0640), 0);
  // A relative target counts from the folder of the link, not from the working directory of the
  // process. The second link points at the first, so a write to it passes chained-link,
  // relative-link and real/config in turn.
  fs::create_symlink("real/config", Path("relative-link"));
  fs::create_symlink(Path("relative-link"), Path("chained-link"));

  ASSERT_TRUE(WriteFileAtomic(Path("relative-link"), "via relative").has_value());
  EXPECT_TRUE(fs::is_symlink(Path("relative-link")));
  EXPECT_EQ(Slurp(Path("real/config")), "via relative");

  ASSERT_TRUE(WriteFileAtomic(Path("chained-link"), "via chain").has_value());
  EXPECT_TRUE(fs::is_symlink(Path("chained-link")));
  EXPECT_TRUE(fs::is_symlink(Path("relative-link")));
  EXPECT_EQ(Slurp(Path("real/config")), "via chain");
  // Both writes used the default mode, which is 0600 for a new file, so 0640 shows that the mode
  // was taken from the link's final target.
  EXPECT_EQ(ModeOf(Path("real/config")), 0640u);
  // No temp file left beside the link or the target.
  EXPECT_EQ(Entries(tmp_.path()), (std::vector<std::string>{"chained-link", "real", "relative-link"}));
  // The target's own folder is checked as well, since a temp file could be left there rather than
  // beside the link.
  EXPECT_EQ(Entries(Path("real")), (std::vector<std::string>{"config"}));

  // A dangling link: the file it names is created.
  fs::create_symlink("real/later", Path("dangling"));
  ASSERT_TRUE(WriteFileAtomic(Path("dangling"), "born").has_value());
  EXPECT_TRUE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(Slurp(Path("real/later")), "born");
  // There was no earlier file to take a mode from, so the default applies.
  EXPECT_EQ(ModeOf(Path("real/later")), 0600u);
}

TEST_F(AtomicFileTest, SymlinkLoopFails) {
  // The links name each other, so following either one never reaches a file.
  fs::create_symlink(Path("b"), Path("a"));
  fs::create_symlink(Path("a"), Path("b"));
  auto st = WriteFileAtomic(Path("a"), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("too many levels of symbolic links"), std::string::npos)
      << st.error().message();
}

TEST_F(AtomicFileTest, FailureLeavesTheOriginalAndNoTempFile) {
  // A write that fails half-way: the file-size limit stops it after the first
  // bytes. Run in a child process, since the limit is process-wide.
  Put(Path("config"), "original");
  // This style starts the test binary again for the child, which runs this test from its beginning
  // with its own fixture. The child therefore writes and checks its own "config".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ignoring SIGXFSZ makes the oversized write return an error instead of killing the child. With
  // a limit of 16 bytes, the 4096 bytes cannot all be written. The child folds its checks into the
  // exit code, as the parent sees nothing else of them.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {};
        rl.rlim_cur = rl.rlim_max = 16;
        setrlimit(RLIMIT_FSIZE, &rl);
        auto st = WriteFileAtomic(Path("config"), std::string(4096, 'n'));
        bool ok = !st.has_value() && st.error().message().find("write ") == 0 && Slurp(Path("config")) == "original" &&
                  Entries(tmp_.path()) == std::vector<std::string>{"config"};
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Slurp(Path("config")), "original");
}

TEST_F(AtomicFileTest, RefusesToReplaceAFolderOrWriteIntoAMissingOne) {
  fs::create_directories(Path("dir"));
  auto st = WriteFileAtomic(Path("dir"), "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(fs::is_directory(Path("dir")));

  // Missing parent folders are an error; the writer does not create them.
  auto missing = WriteFileAtomic(Path("no/such/folder/file"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST_F(AtomicFileTest, ReadOnlyFolderFailsCleanly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::create_directories(Path("locked"));
  Put(Path("locked/config"), "original");
  // Mode 0500 allows listing and entering the folder but not adding or renaming entries. The file
  // itself stays writable, so the failure comes from the folder.
  ASSERT_EQ(chmod(Path("locked").c_str(), 0500), 0);
  auto st = WriteFileAtomic(Path("locked/config"), "new");
  // Restored before the assertions, because a failed ASSERT leaves the test at once and the
  // folder's contents could then not be removed.
  chmod(Path("locked").c_str(), 0700);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("permission denied"), std::string::npos);
  EXPECT_EQ(Slurp(Path("locked/config")), "original");
}

TEST_F(AtomicFileTest, ReadFileLimited) {
  Put(Path("ten"), "0123456789");
  // The cap is inclusive: ten bytes fit a cap of 10, while a cap of 9 gives an error rather than
  // the first nine bytes.
  auto exact = ReadFileLimited(Path("ten"), 10);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, "0123456789");

  auto over = ReadFileLimited(Path("ten"), 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ErrorKind::kInvalid);

  auto missing = ReadFileLimited(Path("absent"), 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(), "open " + Path("absent") + ": no such file or directory");

  Put(Path("empty"), "");
  // The fallback "x" tells a failed read from a successful read of nothing.
  EXPECT_EQ(ReadFileLimited(Path("empty"), 0).value_or("x"), "");

  // Files whose size the folder entry does not tell (proc files) are read
  // up to the cap as well.
  auto proc = ReadFileLimited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Name:"), std::string::npos);
}

// Anything but a regular file is refused at once: reading a FIFO without a
// writer, or a terminal, would wait forever.
TEST_F(AtomicFileTest, ReadFileLimitedRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("dir"));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Path("sock");
  // The path must be strictly shorter than the array, because strcpy also writes the terminating
  // zero byte.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket is bound and listening, so its file exists and the error expected below comes from
  // opening a socket as a file, not from a missing one.
  ASSERT_EQ(::listen(sock, 1), 0);
  std::filesystem::create_symlink(Path("fifo"), Path("link-to-fifo"));
  // The wording shows where each refusal happens: a folder fails with a "read" message, a socket
  // already in the system's open call, and the others are turned down for their type. The link is
  // reported under its own name, not its target's.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {Path("fifo"), "open " + Path("fifo") + ": not a regular file"},
      {Path("link-to-fifo"), "open " + Path("link-to-fifo") + ": not a regular file"},
      {"/dev/null", "open /dev/null: not a regular file"},
      {Path("dir"), "read " + Path("dir") + ": is a directory"},
      {sock_path, "open " + sock_path + ": no such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadFileLimited(c.path, 1 << 20);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), c.error);
  }
  ::close(sock);
}

}  // namespace
}  // namespace halcyra
