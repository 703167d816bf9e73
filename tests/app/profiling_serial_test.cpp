// The profiling routes write fixed files under /tmp, so these tests run one
// at a time. They drive the shipped binary (`make build`), the one linked
// with the profiler.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

// Drives the profiling routes of a running backend over HTTP and checks both the replies and the
// files they leave on disk. SetUp clears old profiles and starts a new process for each test, Post
// sends one request through a new client, and TearDown clears the files again. The two /tmp paths
// are shared between the tests, so each test relies on that cleanup and not on what ran before it.
class Profiling : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves backend_ null. The test body then does not run, while TearDown still does, so
    // TearDown must not use backend_.
    if (!std::filesystem::exists(HALCYRA_SHIPPED_BINARY)) {
      GTEST_SKIP() << "no shipped binary at " << HALCYRA_SHIPPED_BINARY << " (run `make build`)";
    }
    // A file left by an earlier run could satisfy the stat checks below in place of a new one.
    // When the path is absent, remove returns false and does not throw.
    std::filesystem::remove("/tmp/cpu.prof");
    std::filesystem::remove("/tmp/heap.prof");
    backend_ = std::make_unique<Backend>(Backend::Options{.binary = HALCYRA_SHIPPED_BINARY});
    ASSERT_TRUE(backend_->Start()) << backend_->process().Stderr();
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove("/tmp/cpu.prof", ec);
    std::filesystem::remove("/tmp/heap.prof", ec);
  }
  HttpReply Post(const std::string& path) { return backend_->Client().Request("POST", path); }

  std::unique_ptr<Backend> backend_;
};

TEST_F(Profiling, CpuProfileStartsOnceAndStops) {
  // Stopping with no profile running still answers 200 with the usual message.
  auto stop_first = Post("/debug/pprof/stop-cpu-profile");
  EXPECT_EQ(stop_first.status, 200);
  EXPECT_EQ(boost::json::parse(stop_first.body),
            boost::json::parse(R"({"message":"CPU profiling stopped","file":"/tmp/cpu.prof"})"));

  auto start = Post("/debug/pprof/start-cpu-profile");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(boost::json::parse(start.body),
            boost::json::parse(R"({"message":"CPU profiling started","file":"/tmp/cpu.prof"})"));
  struct stat st {};
  ASSERT_EQ(stat("/tmp/cpu.prof", &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Post("/debug/pprof/start-cpu-profile");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(boost::json::parse(again.body).at("error"), "cpu profiling already in use");

  EXPECT_EQ(Post("/debug/pprof/stop-cpu-profile").status, 200);
  // st still holds the values from before the stop, so the file is looked up again for its final
  // size.
  ASSERT_EQ(stat("/tmp/cpu.prof", &st), 0);
  EXPECT_GT(st.st_size, 0) << "the stopped profile is written out";
}

TEST_F(Profiling, PlantedSymlinkIsRefusedAndItsTargetUntouched) {
  auto target = std::filesystem::temp_directory_path() / ("halcyra-victim-" + std::to_string(getpid()));
  { std::ofstream(target) << "precious"; }
  for (std::string name : {"cpu", "heap"}) {
    SCOPED_TRACE(name);
    std::string link = "/tmp/" + name + ".prof";
    // create_symlink fails on an existing path, so the name has to be free first.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    auto reply = Post(name == "cpu" ? "/debug/pprof/start-cpu-profile" : "/debug/pprof/heap-profile");
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(boost::json::parse(reply.body).as_object().contains("error"));
    // Reading the target by its own path shows a write that went through the link as changed
    // content.
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "precious");
    std::filesystem::remove(link);
  }
  std::filesystem::remove(target);
}

TEST_F(Profiling, HeapProfileAndPagesAnswer) {
  auto heap = Post("/debug/pprof/heap-profile");
  ASSERT_EQ(heap.status, 200) << heap.body;
  EXPECT_EQ(boost::json::parse(heap.body),
            boost::json::parse(R"({"message":"Heap profile written","file":"/tmp/heap.prof"})"));
  struct stat st {};
  ASSERT_EQ(stat("/tmp/heap.prof", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = backend_->Client();
  struct Case {
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"/debug/pprof/", 200},
                                         {"/debug/pprof/cmdline", 200},
                                         {"/debug/pprof/heap", 200},
                                         {"/debug/pprof/allocs", 200},
                                         {"/debug/pprof/block", 200},
                                         {"/debug/pprof/mutex", 200},
                                         {"/debug/pprof/threadcreate", 200},
                                         {"/debug/pprof/threads", 200},
                                         {"/debug/pprof/symbol", 200},
                                         {"/debug/pprof/profile?seconds=1", 200},
                                         {"/debug/pprof/trace", 501}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(client.Get(c.path).status, c.status);
  }
  // The empty profiles are gzip streams.
  auto block = client.Get("/debug/pprof/block");
  ASSERT_GE(block.body.size(), 2u);
  // Where char is signed, 0x8b would read as -117 and never equal 139, hence the unsigned casts.
  EXPECT_EQ(static_cast<unsigned char>(block.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(block.body[1]), 0x8b);
  EXPECT_NE(client.Get("/debug/pprof/cmdline").body.find("halcyra"), std::string::npos);
}

}  // namespace
}  // namespace halcyra::testing
