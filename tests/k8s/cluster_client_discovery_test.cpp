// Kubeconfig discovery and the context index: which files are read, in
// which order, which file owns a context, and when the index is rebuilt.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "k8s/cluster_client.h"
#include "cluster_client_util.h"

namespace halcyra::k8s {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::AccessFor;
using testutil::KubeconfigText;
using testutil::Names;
using testutil::WriteFile;
using halcyra::testing::TempHome;

// Pieces are trimmed of spaces, tabs and newlines, and a piece left empty is dropped, so " /a :
// :/b ::" gives just /a and /b. The separator is chosen once for the whole value, which is what
// keeps the drive colon in "C:\\kube\\a".
TEST(SplitKubeconfigEnv, SplitsOnSemicolonWhenPresentElseColon) {
  struct Case {
    std::string value;
    std::vector<std::string> pieces;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {"/a", {"/a"}},
           {"/a:/b", {"/a", "/b"}},
           {" /a : :/b ::", {"/a", "/b"}},
           // A ";" anywhere makes ";" the only separator: pieces keep colons.
           {"C:\\kube\\a;C:\\kube\\b", {"C:\\kube\\a", "C:\\kube\\b"}},
           {"/x:/y; /z ;", {"/x:/y", "/z"}},
           {"\t/a\t:\n", {"/a"}},
       }) {
    EXPECT_EQ(SplitKubeconfigEnv(c.value), c.pieces) << "value: " << c.value;
  }
}

// A marker needs no line start, as the last case shows, but it must be the bare key with its
// colon. JSON fails because a quote stands between the word and the colon.
TEST(LooksLikeKubeconfig, SniffsTheFirstKilobyte) {
  TempHome dir;
  struct Case {
    std::string name;
    std::string text;
    bool kubeconfig;
  };
  // With the newline the marker starts at offset 1021, so only "clu" falls within the first 1024
  // bytes. The next case has 1015 filler bytes plus the 9 of "clusters:", which ends exactly at
  // 1024 and still counts.
  std::string padding(1020, '#');
  for (const auto& c : std::vector<Case>{
           {"clusters", "clusters:\n- name: a\n", true},
           {"contexts", "# comment\ncontexts: []\n", true},
           {"current", "current-context: x\n", true},
           {"case-sensitive", "Clusters:\nContexts:\n", false},
           {"json", R"({"apiVersion":"v1","clusters":[],"contexts":[]})", false},
           {"empty", "", false},
           {"marker-crosses-1024", padding + "\nclusters:\n", false},
           {"marker-ends-at-1024", std::string(1024 - 9, '#') + "clusters:", true},
       }) {
    std::string path = dir.path() + "/" + c.name;
    WriteFile(path, c.text);
    EXPECT_EQ(LooksLikeKubeconfig(path), c.kubeconfig) << c.name;
  }
  EXPECT_FALSE(LooksLikeKubeconfig(dir.path() + "/missing"));
  EXPECT_FALSE(LooksLikeKubeconfig(dir.path()));  // a folder reads nothing
}

// The .kube folder under home is what discovery scans by itself; files in elsewhere can be found
// only when the KUBECONFIG value names them.
class DiscoveryTest : public ::testing::Test {
 protected:
  std::string Kube(const std::string& name) const { return home.path() + "/.kube/" + name; }
  void WriteKubeconfig(const std::string& path, const std::vector<std::string>& contexts = {"c"}) {
    WriteFile(path, KubeconfigText(contexts));
  }
  TempHome home;
  TempHome elsewhere;
};

TEST_F(DiscoveryTest, KubeFolderNameFilter) {
  // Written out of order on purpose: the result must come back sorted by name. "zz" shows that no
  // extension or telling name is needed.
  for (const char* name : {"a-config", "prod.yaml", "staging.conf", "zz", "halcyra-clusters"}) WriteKubeconfig(Kube(name));
  // Decoys: skipped by name, extension, leading dot, folder or content.
  for (const char* name : {"config.bak", "x.swp", "y.swo", "z.tmp", "w.old", "v.lock", "u.backup", "kubens", "kubectx",
                           "http-cache", ".hidden", "cache"}) {
    // The content is valid here, so only the name can be the reason for skipping these.
    WriteKubeconfig(Kube(name));
  }
  fs::create_directories(Kube("sub"));
  WriteKubeconfig(Kube("sub/config"));
  fs::create_directories(Kube("cache.d"));
  // From here it is the other way round: acceptable names whose content fails the sniff.
  WriteFile(Kube("notes.txt"), "nothing to see here\n");
  WriteFile(Kube("json-config"), R"({"clusters":[],"contexts":[]})");
  WriteFile(Kube("empty"), "");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before the sniff or this test would hang.
  ASSERT_EQ(::mkfifo(Kube("fifo").c_str(), 0600), 0);  // never opened

  EXPECT_THAT(DiscoverKubeconfigs("", home.path()),
              ElementsAre(Kube("a-config"), Kube("halcyra-clusters"), Kube("prod.yaml"), Kube("staging.conf"),
                          Kube("zz")));
}

TEST_F(DiscoveryTest, CacheAsAFolderIsSkippedToo) {
  fs::create_directories(Kube("cache"));
  WriteKubeconfig(Kube("cache/config"));
  WriteKubeconfig(Kube("work"));
  EXPECT_THAT(DiscoverKubeconfigs("", home.path()), ElementsAre(Kube("work")));
}

TEST_F(DiscoveryTest, EnvironmentFirstInOrderWithoutDuplicates) {
  std::string a = elsewhere.path() + "/a.yaml";
  std::string b = elsewhere.path() + "/b";
  WriteKubeconfig(a);
  WriteKubeconfig(b);
  WriteKubeconfig(Kube("config"));
  WriteKubeconfig(Kube("other"));
  WriteFile(elsewhere.path() + "/not-a-kubeconfig", "hello: world\n");
  fs::create_directories(elsewhere.path() + "/dir");
  // Eight entries shrink to three: the second b is a repeat, the missing file, the plain text file
  // and the folder fail the sniff, and "/./a.yaml" is the same file as a once the path is
  // normalised.
  std::string env = fmt::format("{0}:{1}:{0}:{2}/missing:{2}/not-a-kubeconfig:{2}/dir:{3}:{2}/./a.yaml", b, a,
                                elsewhere.path(), Kube("other"));
  // The file named in KUBECONFIG keeps its place there; the folder adds the
  // rest; .kube/config passes the sniff on its own merits.
  EXPECT_THAT(DiscoverKubeconfigs(env, home.path()), ElementsAre(b, a, Kube("other"), Kube("config")));
}

TEST_F(DiscoveryTest, RelativePathsResolveAgainstTheWorkingFolder) {
  WriteKubeconfig(elsewhere.path() + "/rel.yaml");
  // The working folder belongs to the whole process, so it is saved here and put back before the
  // result is checked; a failed expectation then can't leave later tests in a temporary folder.
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
  // Built from current_path() after the change rather than from elsewhere.path(), because the two
  // can differ when the temporary path runs through a symbolic link.
  std::string expected = (fs::current_path() / "rel.yaml").string();
  // Three spellings of one file must collapse into a single absolute path. The empty home keeps
  // the folder scan out of the result.
  auto files = DiscoverKubeconfigs(" rel.yaml :./rel.yaml:../" + fs::current_path().filename().string() + "/rel.yaml", "");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_THAT(files, ElementsAre(expected));
}

TEST_F(DiscoveryTest, KubeConfigIsTheLastResortEvenUnsniffed) {
  WriteFile(Kube("config"), "{\"json\": true}");
  WriteFile(Kube("notes"), "no markers\n");
  EXPECT_THAT(DiscoverKubeconfigs("", home.path()), ElementsAre(Kube("config")));

  // With anything else found it is taken only when it passes the sniff.
  WriteKubeconfig(Kube("work"));
  EXPECT_THAT(DiscoverKubeconfigs("", home.path()), ElementsAre(Kube("work")));
  WriteKubeconfig(elsewhere.path() + "/only");
  fs::remove(Kube("work"));
  // A file from KUBECONFIG counts as a find too, so the unsniffable .kube/config is left out even
  // though the folder has nothing else to offer.
  EXPECT_THAT(DiscoverKubeconfigs(elsewhere.path() + "/only", home.path()), ElementsAre(elsewhere.path() + "/only"));
}

TEST_F(DiscoveryTest, NothingAtAll) {
  EXPECT_THAT(DiscoverKubeconfigs("", home.path()), IsEmpty());
  EXPECT_THAT(DiscoverKubeconfigs("", ""), IsEmpty());
  // Having no kubeconfig at all is a successful empty list, not an error.
  auto access = AccessFor(home.path());
  auto clusters = access->ListClusters();
  ASSERT_TRUE(clusters);
  EXPECT_THAT(*clusters, IsEmpty());
}

TEST(StampsEqual, SameSizeAndEveryStampMatches) {
  StampMap a{{"/a", 1}, {"/b", 2}};
  EXPECT_TRUE(StampsEqual(a, a));
  EXPECT_TRUE(StampsEqual({}, {}));
  EXPECT_FALSE(StampsEqual(a, {{"/a", 1}, {"/b", 3}}));
  EXPECT_FALSE(StampsEqual(a, {{"/a", 1}}));
  EXPECT_FALSE(StampsEqual(a, {{"/a", 1}, {"/c", 2}}));
  // The -1 is what ModificationStamp gives for a missing file; a path recorded as missing still
  // differs from a path not recorded.
  EXPECT_FALSE(StampsEqual(a, {{"/a", 1}, {"/b", 2}, {"/c", -1}}));
}

TEST(ModificationStamp, NanosecondsOrMinusOne) {
  TempHome dir;
  std::string path = dir.path() + "/f";
  WriteFile(path, "x");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Seconds and nanoseconds are joined into one number, so 2 s and 5 ns become 2000000005. The LL
  // suffix keeps the product in 64 bits.
  EXPECT_EQ(ModificationStamp(path), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(ModificationStamp(dir.path() + "/missing"), -1);
}

class ContextIndexTest : public DiscoveryTest {};

TEST_F(ContextIndexTest, ListIsSortedAndTheFirstFileWinsAContext) {
  std::string first = elsewhere.path() + "/first";
  // This file is passed as the KUBECONFIG value, so it comes before the .kube folder and owns
  // "shared", which both files define.
  WriteKubeconfig(first, {"zeta", "shared", "Alpha"});
  WriteKubeconfig(Kube("second"), {"shared", "beta", "_x"});
  WriteFile(Kube("broken"), "clusters: [\n");  // sniffs as a kubeconfig, fails to parse: skipped
  auto access = AccessFor(home.path(), first);
  auto clusters = access->ListClusters();
  ASSERT_TRUE(clusters);
  // Upper case sorts before the underscore and the underscore before lower case: 65, 95, 98 for
  // "A", "_" and "b".
  EXPECT_THAT(Names(*clusters), ElementsAre("Alpha", "_x", "beta", "shared", "zeta"));  // byte order
  for (const auto& c : *clusters) {
    EXPECT_EQ(c.kubeconfig, c.name == "_x" || c.name == "beta" ? Kube("second") : first) << c.name;
  }
  EXPECT_EQ(access->FindKubeconfigForContext("shared"), first);
  EXPECT_EQ(access->FindKubeconfigForContext("nope"), "");
}

TEST_F(ContextIndexTest, EditedOrRemovedFilesShowAtTheNextList) {
  WriteKubeconfig(Kube("a"), {"one"});
  WriteKubeconfig(Kube("b"), {"two"});
  auto access = AccessFor(home.path());
  ASSERT_THAT(Names(*access->ListClusters()), ElementsAre("one", "two"));

  WriteKubeconfig(Kube("a"), {"one", "three"});
  // Two writes in quick succession could carry the same time stamp; shifting it makes the change
  // certain to be noticed.
  testutil::ShiftMtime(Kube("a"), 5);
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("one", "three", "two"));

  fs::remove(Kube("b"));
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("one", "three"));
  // The path stays watched after the removal, so its return is picked up without a refresh, unlike
  // the new file c below.
  WriteKubeconfig(Kube("b"), {"two", "four"});  // back, with a new context
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("four", "one", "three", "two"));

  // A file that was not listed stays unseen until a full refresh.
  WriteKubeconfig(Kube("c"), {"five"});
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("four", "one", "three", "two"));
  // Refreshing a single context does not look for new files; only the empty name scans the folder
  // again.
  access->RefreshClusterCache("one");
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("four", "one", "three", "two"));
  access->RefreshClusterCache("");
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("five", "four", "one", "three", "two"));
  EXPECT_THAT(access->Kubeconfigs(), ElementsAre(Kube("a"), Kube("b"), Kube("c")));
}

TEST_F(ContextIndexTest, UnchangedFilesAreNotParsedAgain) {
  WriteKubeconfig(Kube("a"), {"one"});
  auto access = AccessFor(home.path());
  ASSERT_THAT(Names(*access->ListClusters()), ElementsAre("one"));
  // New content with the old time stamp: the index is kept as it was.
  struct stat st;
  // The stamps must be read before the rewrite, since line by line the test puts them back
  // afterwards. utimensat takes the access time first and the modification time second.
  ASSERT_EQ(::stat(Kube("a").c_str(), &st), 0);
  WriteKubeconfig(Kube("a"), {"one", "two"});
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, Kube("a").c_str(), times, 0), 0);
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("one"));
  // Moving the stamp alone is enough to have the file parsed again, which brings in the context
  // written earlier.
  testutil::ShiftMtime(Kube("a"), 1);
  EXPECT_THAT(Names(*access->ListClusters()), ElementsAre("one", "two"));
}

}  // namespace
}  // namespace halcyra::k8s
