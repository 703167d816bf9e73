// The cluster access object: kubeconfig discovery, the context index, the
// REST configurations and the per-cluster client tables.
#include "k8s/cluster_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/home.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/time.h"
#include "kube/transport/exec_credentials.h"
#include "kube/clientcmd/kubeconfig.h"
#include "logger/logger.h"

namespace halcyra::k8s {
namespace {

namespace fs = std::filesystem;

// Names and extensions of files in ~/.kube that are never kubeconfigs
// (tool caches, editor and backup files).
constexpr std::array<std::string_view, 4> kSkipKubeconfigNames = {"cache", "http-cache", "kubectx", "kubens"};
// Compared with the result of Extension, so an entry needs its leading dot and only the last
// suffix counts: "config.yaml.bak" is skipped, "config.bak.yaml" is not.
constexpr std::array<std::string_view, 7> kSkipKubeconfigExtensions = {".backup", ".bak", ".tmp", ".old",
                                                                        ".lock",   ".swp", ".swo"};
constexpr size_t kSniffBytes = 1024;
constexpr double kClientQPS = 50;
constexpr int kClientBurst = 100;

// An absolute, cleaned path (no ".", "..", doubled or trailing slashes).
std::optional<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Normalising works on the text alone and does not resolve links, so two links to one file stay
  // two paths. "/a/./b/../c/" becomes "/a/c/", and the loop below then drops the slash; the size
  // test keeps the root "/" whole.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The part of a file name from its last "." on; empty without one.
std::string_view Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The child variables (common/process.h) included: a key file chosen in
// this process reaches the plug-ins.
std::vector<std::string> ThisProcessEnv() { return CurrentEnvironment(); }

}  // namespace

// ----- discovery helpers

std::vector<std::string> SplitKubeconfigEnv(std::string_view value) {
  // One ";" anywhere turns ":" into an ordinary character: "/a:/b" gives two pieces, while
  // "/a:/b;/c" gives "/a:/b" and "/c".
  char sep = value.find(';') != std::string_view::npos ? ';' : ':';
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the end, so text after the last separator gets its turn. For "a:" the
  // second pass starts at 2, finds an empty piece, drops it and sets start to 3, which ends the
  // loop; an empty value also makes just one pass.
  while (start <= value.size()) {
    size_t end = value.find(sep, start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = TrimSpace(value.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

bool LooksLikeKubeconfig(const std::string& path) {
  // Never waits: a FIFO or device put in place after the caller's check is
  // opened without blocking and not read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // The check is made on the open descriptor, so the file judged is the one read below, even if
  // the path has been replaced since the caller's stat.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[kSniffBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Covers a failed read and an empty file, and keeps a negative count out of the size_t
  // conversion below.
  if (n <= 0) return false;
  std::string_view head(buf, static_cast<size_t>(n));
  return head.find("clusters:") != std::string_view::npos || head.find("contexts:") != std::string_view::npos ||
         head.find("current-context:") != std::string_view::npos;
}

std::vector<std::string> DiscoverKubeconfigs(std::string_view kubeconfig_env, const std::string& home) {
  std::vector<std::string> result;
  std::set<std::string> taken;
  // Appends a candidate only after all checks pass. Duplicates are found by cleaned absolute path,
  // so a file named in KUBECONFIG that also lies in ~/.kube keeps its earlier place.
  auto take = [&](const std::string& candidate) {
    auto abs = AbsolutePath(candidate);
    if (!abs || taken.contains(*abs)) return;
    struct stat st;
    // Only regular files: opening a FIFO or a device to sniff it could block
    // or have effects.
    if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!LooksLikeKubeconfig(*abs)) return;
    taken.insert(*abs);
    result.push_back(std::move(*abs));
  };

  // Order matters beyond this list: the context index keeps the first file that defines a name, so
  // a context in both a KUBECONFIG file and a ~/.kube file belongs to the former.
  for (const std::string& piece : SplitKubeconfigEnv(kubeconfig_env)) take(piece);

  if (home.empty()) return result;
  fs::path kube_dir = fs::path(home) / ".kube";
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder (links not followed)
  std::error_code ec;
  // A missing or unreadable folder is no error to the caller: `ec` ends the loop, and the entries
  // gathered so far are still used.
  for (fs::directory_iterator it(kube_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder does not count as a folder here; it goes on to `take`, whose stat follows
    // the link and turns it away as not a regular file.
    bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.emplace_back(it->path().filename().string(), is_dir);
  }
  // Directory iteration has no defined order. Sorting by name makes the result repeatable, and
  // with it the choice of file for a context defined twice.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (name.starts_with('.') || is_dir) continue;
    if (std::find(kSkipKubeconfigNames.begin(), kSkipKubeconfigNames.end(), name) != kSkipKubeconfigNames.end()) {
      continue;
    }
    std::string_view ext = Extension(name);
    if (!ext.empty() &&
        std::find(kSkipKubeconfigExtensions.begin(), kSkipKubeconfigExtensions.end(), ext) !=
            kSkipKubeconfigExtensions.end()) {
      continue;
    }
    take((kube_dir / name).string());
  }

  // Reached for instance when the config file is the only candidate and its markers start after
  // the first 1024 bytes. Whether it parses is settled later, when the context index loads it.
  if (result.empty()) {
    std::string config = (kube_dir / "config").string();
    struct stat st;
    if (::stat(config.c_str(), &st) == 0) result.push_back(config);
  }
  return result;
}

int64_t ModificationStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The seconds are widened before the multiplication, so a narrower time_t cannot overflow. 5 s
  // and 7 ns give 5000000007.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool StampsEqual(const StampMap& old_stamps, const StampMap& new_stamps) {
  // With equal sizes and unique keys, finding every old path in the new map proves that the new
  // map has no extra path, so one direction is enough.
  if (old_stamps.size() != new_stamps.size()) return false;
  for (const auto& [path, stamp] : old_stamps) {
    auto it = new_stamps.find(path);
    if (it == new_stamps.end() || it->second != stamp) return false;
  }
  return true;
}

// ----- construction

std::shared_ptr<ClusterClient> ClusterClient::NewClient() { return NewClient(Options{}); }

std::shared_ptr<ClusterClient> ClusterClient::NewClient(Options options) {
  // The constructor is private, so std::make_shared could not call it.
  auto client = std::shared_ptr<ClusterClient>(new ClusterClient(std::move(options)));
  // Written without `mu_`, since no other thread can have the object yet.
  client->kubeconfigs_ = client->Discover();
  return client;
}

std::shared_ptr<ClusterClient> NewClient() { return ClusterClient::NewClient(); }

// `options_` is declared before `port_forwards_` and so is initialised first. The time-out has to
// be read from the member, because the parameter has been moved from by then.
ClusterClient::ClusterClient(Options options)
    : options_(std::move(options)),
      port_forwards_(std::make_unique<PortForwardManager>(
          *this, PortForwardManager::Options{.ready_timeout = options_.timeouts.port_forward_ready})) {}

// The destructor body runs before any member is destroyed, so the supervisors are stopped while
// the tables and the subscriber list still exist.
ClusterClient::~ClusterClient() { ShutdownVClusters(); }

std::vector<std::string> ClusterClient::Discover() const {
  auto start = std::chrono::steady_clock::now();
  std::string env;
  // A set option wins even when it holds an empty string, which hides the process's KUBECONFIG. If
  // no home folder is found, `home` stays empty and the .kube scan is skipped.
  if (options_.kubeconfig_env) {
    env = *options_.kubeconfig_env;
  } else if (const char* v = std::getenv("KUBECONFIG")) {
    env = v;
  }
  std::string home;
  if (options_.home) {
    home = *options_.home;
  } else if (auto h = HomeDir()) {
    home = *h;
  }
  auto files = DiscoverKubeconfigs(env, home);
  logger::Logf("[K8S] Discovered {} kubeconfig file(s) in {}", files.size(),
               FormatGoDuration(std::chrono::steady_clock::now() - start));
  return files;
}

std::vector<std::string> ClusterClient::Kubeconfigs() const {
  std::shared_lock lock(mu_);
  return kubeconfigs_;
}

// ----- context index

std::shared_ptr<const ClusterClient::ContextIndex> ClusterClient::ContextToKubeconfigIndex() {
  std::vector<std::string> files = Kubeconfigs();
  StampMap fresh;
  // Stamps are taken before the files are parsed. A file changed in between is stored with its
  // older stamp, so the next call sees a difference and builds the index again; stamping
  // afterwards could hide the change.
  for (const auto& f : files) fresh[f] = ModificationStamp(f);
  std::shared_ptr<const ContextIndex> old_index;
  StampMap old_stamps;
  {
    std::shared_lock lock(context_index_mu_);
    // The index is never changed once stored, only replaced, so a caller can go on reading the one
    // it got without a lock.
    if (context_index_ && StampsEqual(context_index_stamp_, fresh)) return context_index_;
    old_index = context_index_;
    old_stamps = context_index_stamp_;
  }
  auto index = std::make_shared<ContextIndex>();
  for (const auto& f : files) {
    // A file that fails to load adds no contexts, but its stamp is kept, so it is tried again only
    // after a file or the list changes, or the index is invalidated.
    auto config = kube::LoadKubeconfigFile(f);
    if (!config) {
      logger::Logf("Skipping kubeconfig {}: {}", f, config.error().message());
      continue;
    }
    for (const auto& [name, context] : config->contexts) index->emplace(name, f);  // the first file wins
  }
  {
    std::unique_lock lock(context_index_mu_);
    context_index_ = index;
    context_index_stamp_ = fresh;
  }
  // Runs after `context_index_mu_` is released, because it takes `mu_`, which comes first in the
  // lock order. After InvalidateContextIndex there is no old index and nothing to compare.
  if (old_index) ForgetChangedClusters(*old_index, old_stamps, *index, fresh);
  return index;
}

void ClusterClient::ForgetChangedClusters(const ContextIndex& old_index, const StampMap& old_stamps,
                                          const ContextIndex& index, const StampMap& stamps) {
  // A cluster that left the files, moved to another file, or whose file
  // changed may have another configuration now: its clients go (and with
  // the last holder their connection pools), and the next use builds anew.
  std::vector<std::string> stale;
  // Only names from the old index are checked, so a context that is merely new is never stale. If
  // "dev" moves from file A to file B, `now->second` is B while `file` is A, and its clients are
  // dropped.
  for (const auto& [name, file] : old_index) {
    auto now = index.find(name);
    auto before = old_stamps.find(file);
    auto after = stamps.find(file);
    if (now == index.end() || now->second != file || before == old_stamps.end() || after == stamps.end() ||
        before->second != after->second) {
      stale.push_back(name);
    }
  }
  if (stale.empty()) return;
  std::unique_lock lock(mu_);
  for (const std::string& name : stale) EraseClusterLocked(name);
}

// Erasing an absent key does nothing, so a partly filled cluster is fine. A new per-cluster table
// must be added here and to the clearing list in RefreshClusterCache.
void ClusterClient::EraseClusterLocked(const std::string& cluster) {
  configs_.erase(cluster);
  clients_.erase(cluster);
  dynamic_.erase(cluster);
  interactive_.erase(cluster);
  metadata_.erase(cluster);
  bulk_metadata_.erase(cluster);
  discovery_.erase(cluster);
}

void ClusterClient::InvalidateContextIndex() {
  std::unique_lock lock(context_index_mu_);
  context_index_.reset();
  context_index_stamp_.clear();
}

std::string ClusterClient::FindKubeconfigForContext(const std::string& context) {
  auto index = ContextToKubeconfigIndex();
  auto it = index->find(context);
  return it == index->end() ? std::string() : it->second;
}

Result<std::vector<ClusterInfo>> ClusterClient::ListClusters() {
  auto start = std::chrono::steady_clock::now();
  auto index = ContextToKubeconfigIndex();
  std::vector<ClusterInfo> clusters;
  clusters.reserve(index->size());
  for (const auto& [name, file] : *index) clusters.push_back(ClusterInfo{name, file});  // byte order
  logger::Logf("[K8S] ListClusters found {} clusters in {}", clusters.size(),
               FormatGoDuration(std::chrono::steady_clock::now() - start));
  return clusters;
}

void ClusterClient::RefreshClusterCache(const std::string& cluster) {
  {
    std::unique_lock lock(mu_);
    // A named refresh drops only that cluster's entries and keeps the file list and the index; an
    // empty name also runs discovery again.
    if (!cluster.empty()) {
      EraseClusterLocked(cluster);
    } else {
      kubeconfigs_ = Discover();
      InvalidateContextIndex();  // mu_ before context_index_mu_
      configs_.clear();
      clients_.clear();
      dynamic_.clear();
      interactive_.clear();
      metadata_.clear();
      bulk_metadata_.clear();
      discovery_.clear();
    }
  }
  // The block above has released `mu_` by now, as this mutex is never held with another.
  std::unique_lock lock(resource_name_mu_);
  if (cluster.empty()) {
    resource_name_cache_.clear();
    return;
  }
  // The colon ends the name, so refreshing "dev" removes keys that start with "dev:" and leaves
  // those of "dev2".
  std::string prefix = cluster + ":";
  std::erase_if(resource_name_cache_, [&](const auto& entry) {
    return entry.first.size() > prefix.size() && entry.first.starts_with(prefix);
  });
}

// ----- configurations and clients

Result<std::shared_ptr<const kube::RestConfig>> ClusterClient::BuildConfig(const std::string& cluster) {
  std::string path = FindKubeconfigForContext(cluster);
  if (path.empty()) return Failf("context {} not found in any kubeconfig", cluster);
  // The index keeps only names and paths, so the file is parsed again here and may have changed
  // since it was indexed.
  auto config = kube::LoadKubeconfigFile(path);
  if (!config) return Fail(Error::Wrapf(config.error(), "failed to load raw config for cluster {}", cluster));
  // Plug-ins started from a desktop application see a short PATH and miss
  // the cloud settings of a login shell: extend their environment (the
  // kubeconfig's own entries win; the file is not changed).
  if (kube::KubeconfigUser* user = config->MutableUserOfContext(cluster); user && user->exec) {
    logger::Logf("Cluster {} uses exec plugin: {}", cluster, user->exec->command);
    user->exec->env = kube::ExtendExecEnv(user->exec->env, options_.process_env ? *options_.process_env : ThisProcessEnv());
  }
  // Has to follow the environment change above, since the REST configuration is derived from the
  // edited `config`.
  auto rest = kube::ClientConfigFor(*config, cluster);
  if (!rest) return Fail(Error::Wrapf(rest.error(), "failed to create config for cluster {}", cluster));
  rest->qps = static_cast<float>(kClientQPS);
  rest->burst = kClientBurst;
  logger::Logf("Configured Kubernetes client for cluster {} with QPS={:.6f}, Burst={}", cluster,
               static_cast<float>(kClientQPS), kClientBurst);
  return std::make_shared<const kube::RestConfig>(std::move(*rest));
}

template <class V>
Result<V> ClusterClient::GetOrCreate(Table<V>& table, const std::string& cluster,
                                     const std::function<Result<V>()>& create,
                                     const std::function<bool()>& still_current) {
  {
    // A hit returns without stamping any file. An edited kubeconfig is noticed only when something
    // asks for the context index, such as ListClusters or a build for a cluster not in the table.
    std::shared_lock lock(mu_);
    if (auto it = table.find(cluster); it != table.end()) return it->second;
  }
  {
    std::unique_lock lock(mu_);
    if (auto it = table.find(cluster); it != table.end()) return it->second;
  }
  // Building a client calls GetConfigForCluster, which comes back into this function for
  // `configs_` and locks `mu_` itself; holding the lock here would make the thread wait for
  // itself. The price is that two threads may build the same entry at once.
  Result<V> made = create();  // no lock held: may parse files, run nothing else
  if (!made) return made;
  std::unique_lock lock(mu_);
  if (!still_current) {
    table.insert_or_assign(cluster, *made);  // the later store wins
    return made;
  }
  if (auto it = table.find(cluster); it != table.end()) return it->second;  // the first store wins
  // When the check fails, this caller still gets what it built; it is just not kept for others.
  if (still_current()) table.emplace(cluster, *made);
  return made;
}

Result<std::shared_ptr<const kube::RestConfig>> ClusterClient::GetConfigForCluster(const std::string& cluster) {
  // Comes before the table lookup, so a virtual cluster never reaches BuildConfig, which could not
  // find its id among the contexts.
  if (IsVClusterID(cluster)) return EnsureVClusterAlive(cluster);
  return GetOrCreate<std::shared_ptr<const kube::RestConfig>>(configs_, cluster, [&] { return BuildConfig(cluster); });
}

Result<std::shared_ptr<kube::Client>> ClusterClient::NewRestClient(const kube::RestConfig& config, std::string_view pool) const {
  kube::ClientOptions opts;
  opts.pool = std::string(pool);
  opts.engine = options_.engine;
  return kube::Client::New(config, std::move(opts));
}

Result<std::shared_ptr<kube::Client>> ClusterClient::RestClientFor(const std::string& cluster, std::string_view pool) {
  auto config = GetConfigForCluster(cluster);
  if (!config) return Fail(config.error());
  return NewRestClient(**config, pool);
}

template <class V>
Result<V> ClusterClient::ClientFor(Table<V>& table, const std::string& cluster, std::string_view pool) {
  if (!IsVClusterID(cluster)) {
    return GetOrCreate<V>(table, cluster, [&]() -> Result<V> {
      auto rest = RestClientFor(cluster, pool);
      if (!rest) return Fail(rest.error());
      return V(*rest);
    });
  }
  // Asked on every call, even when the table already holds a client. If the generation is 3 here
  // and 4 once the client is built, the check at the end returns false and the client is not
  // stored.
  auto alive = VClusterAlive(cluster);
  if (!alive) return Fail(alive.error());
  return GetOrCreate<V>(
      table, cluster,
      [&]() -> Result<V> {
        auto rest = NewRestClient(*alive->config, pool);
        if (!rest) return Fail(rest.error());
        return V(*rest);
      },
      [&] { return alive->supervisor->Generation() == alive->generation; });
}

Result<kube::TypedClient> ClusterClient::GetClientForCluster(const std::string& cluster) {
  return ClientFor(clients_, cluster, kube::kDefaultPool);
}

Result<kube::DynamicClient> ClusterClient::GetDynamicClient(const std::string& cluster) {
  return ClientFor(dynamic_, cluster, kube::kDefaultPool);
}

Result<kube::DynamicClient> ClusterClient::GetInteractiveDynamicClient(const std::string& cluster) {
  // Needs its own table as well as its own pool: the tables are keyed by cluster alone, so sharing
  // `dynamic_` would hand out whichever client was built first.
  return ClientFor(interactive_, cluster, kube::kInteractivePool);
}

Result<kube::MetadataClient> ClusterClient::GetMetadataClient(const std::string& cluster) {
  return ClientFor(metadata_, cluster, kube::kDefaultPool);
}

Result<kube::MetadataClient> ClusterClient::GetBulkMetadataClient(const std::string& cluster) {
  return ClientFor(bulk_metadata_, cluster, kube::kBulkMetadataPool);
}

Result<kube::DiscoveryClient> ClusterClient::GetDiscoveryClient(const std::string& cluster) {
  return ClientFor(discovery_, cluster, kube::kDefaultPool);
}

Result<ClientAndConfig> ClusterClient::GetClientAndConfig(const std::string& cluster) {
  auto client = GetClientForCluster(cluster);
  if (!client) return Fail(client.error());
  // For a kubeconfig cluster, building the client has already stored the configuration, so this is
  // normally a table hit. The two lookups lock separately, so a refresh in between can pair a
  // client with a newer configuration.
  auto config = GetConfigForCluster(cluster);
  if (!config) return Fail(config.error());
  return ClientAndConfig{std::move(*client), std::move(*config)};
}

}  // namespace halcyra::k8s
