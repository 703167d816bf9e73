// CurlEngine: every transfer of the process on one thread.
//
// The thread owns an epoll set and one curl multi handle per connection pool
// (curl_multi_socket_action). Other threads talk to it only through a command
// queue (add, remove, unpause) and an eventfd that wakes it. A Transfer is
// shared between the engine thread (curl callbacks) and its reader; the
// fields both touch are guarded by the transfer's mutex.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/crash_guard.h"
#include "common/process_instance.h"
#include "kube/transport/tls_errors.h"
#include "kube/transport/transport.h"
#include "kube/transport/url_parts.h"
#include "logger/logger.h"

namespace halcyra::kube {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What the certificate check saw during a handshake; filled by the OpenSSL
// verify callback, read when the transfer failed.
struct TlsDiagnostics {
  // Guards the fields below. The object is shared by the transfer and by the SSL_CTX of the
  // connection it opened, so it can be reached after the transfer is gone.
  std::mutex mu;
  // Lets the names be read once: OpenSSL can call the verify callback more than once for the same
  // certificate.
  bool leaf_seen = false;
  CertificateNames leaf;
  ChainFailure chain;  // the first error
};

// The SSL_CTX ex_data slot holding a heap shared_ptr<TlsDiagnostics>; freed
// with the SSL_CTX (a connection may outlive the transfer that made it).
void FreeDiagnostics(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL also calls this for contexts whose slot was never set; `ptr` is null then and the
  // delete does nothing.
  delete static_cast<std::shared_ptr<TlsDiagnostics>*>(ptr);
}
// OpenSSL's own clean-up at exit would run while an engine thread that was
// never shut down (a test, a benchmark, a small tool) may still close its
// connections: their SSL_CTX frees would then skip the diagnostics' free
// function and touch torn-down tables. OpenSSL honours the first
// initialisation's choice, so this one runs at static initialisation, before
// anything else in the process opens a TLS context; what OpenSSL holds at
// exit stays reachable and goes with the process.
[[maybe_unused]] const bool kOpenSslWithoutExitCleanup = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The static local registers the slot on first use, once and thread-safely, so SslCtxCallback and
// VerifyCallback work with the same index.
int DiagnosticsIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeDiagnostics);
  return index;
}

// Only records what OpenSSL found and hands `preverify_ok` back unchanged, so the outcome of the
// check stays OpenSSL's. VerificationText later turns the record into an error text.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverify_ok;
  auto* holder = static_cast<std::shared_ptr<TlsDiagnostics>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), DiagnosticsIndex()));
  if (holder == nullptr || !*holder) return preverify_ok;
  TlsDiagnostics& d = **holder;
  std::lock_guard lock(d.mu);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  // Depth 0 is the server's own certificate. Its names are kept even when the chain is good,
  // because a host name mismatch is reported from them.
  if (depth == 0 && cert != nullptr && !d.leaf_seen) {
    d.leaf_seen = true;
    d.leaf = ReadCertificateNames(cert);
  }
  // X509_V_OK in `chain.code` stands for "nothing recorded yet", so a later error of the same
  // chain does not replace the first.
  if (!preverify_ok && d.chain.code == X509_V_OK) d.chain = MakeChainFailure(X509_STORE_CTX_get_error(store), cert);
  return preverify_ok;
}

// curl calls this for a new TLS context before the handshake. The context gets a heap copy of the
// shared_ptr, since it lives as long as the connection while `userptr` is deleted with the
// transfer.
CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto* diag = static_cast<std::shared_ptr<TlsDiagnostics>*>(userptr);
  SSL_CTX_set_ex_data(ctx, DiagnosticsIndex(), new std::shared_ptr<TlsDiagnostics>(*diag));
  // Passes curl's own verify mode back in and adds only the callback; another mode here would
  // change whether a bad chain ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCallback);
  return CURLE_OK;
}

class Engine;
struct Pool;

// One request from Open to Finish. The curl callbacks get a raw pointer to it, which stays valid
// because Pool::active holds a shared_ptr for as long as the easy handle is in the multi handle.
// The reader's stream and queued commands hold further references.
struct Transfer {
  // Set up by the opening thread, then owned by the engine thread.
  CURL* easy = nullptr;
  // curl keeps pointers to this list and to `connect_to` without copying them, so both have to
  // live as long as the easy handle.
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  // Has to stay unchanged while the transfer runs: curl sends the body straight from this string
  // (CURLOPT_POSTFIELDS does not copy).
  HttpRequest request;
  ConnectionSettings conn;
  std::string dial_host;  // the host and port connections go to
  std::string dial_port;
  std::shared_ptr<TlsDiagnostics> tls = std::make_shared<TlsDiagnostics>();
  // curl takes only a raw pointer as callback data, hence a shared_ptr on the heap that the
  // destructor deletes.
  std::shared_ptr<TlsDiagnostics>* tls_holder = nullptr;  // CURLOPT_SSL_CTX_DATA
  // curl writes its detailed message here. While it is empty, MapError falls back on
  // curl_easy_strerror.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Set when the add command is run and null again after Finish. Commands that arrive late test it
  // before they touch the pool.
  Pool* pool = nullptr;  // engine thread
  Engine* engine = nullptr;
  // Header parsing, engine thread only.
  int pending_status = 0;
  // The pending fields collect one block of headers and are published to the reader only when
  // HeaderCallback finds the block to be the final answer.
  std::string pending_version;
  HttpHeaders pending_headers;

  // Shared with the reader.
  std::mutex mu;
  // Signalled on headers, body bytes, a body past its bound, the end of the transfer and the end
  // of a context that a reader waits with.
  std::condition_variable cv;
  // Once true, status, version and headers are not written again; that is why the stream can
  // return them without taking the lock.
  bool headers_done = false;
  int status = 0;
  std::string version;
  HttpHeaders headers;
  // Decoded body bytes not yet read. WriteCallback appends and Read takes the whole content at
  // once.
  std::string buffer;
  size_t received = 0;       // decoded body bytes so far (engine thread)
  bool over_limit = false;   // past request.max_body
  // WriteCallback sets it when it refuses bytes; Read clears it and posts kUnpause. Without that
  // command curl would not deliver again.
  bool paused = false;
  bool finished = false;
  std::optional<Error> error;
  // Atomic because WriteCallback, RunCommands and Finish test it without the lock. Whoever sets it
  // stores `abort_reason` first, so that Finish finds the reason once it sees the flag.
  std::atomic<bool> abort{false};
  std::optional<Error> abort_reason;  // guarded by mu

  // The easy handle goes first, since it still points at the lists, the holder and the request
  // body. It is out of its multi handle by then, because the pool's map would otherwise still hold
  // a reference.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
    delete tls_holder;
  }
};

// One curl multi handle with its own connection cache. curl holds the Pool's address as callback
// data, so a Pool must not move; Engine keeps it behind a unique_ptr.
struct Pool {
  Engine* engine = nullptr;
  CURLM* multi = nullptr;
  // When curl wants to be called for its time-outs; empty when it asked for no call.
  std::optional<SteadyClock::time_point> timer;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
};

// One piece of work for the engine thread. `transfer` is null for kDropPool, and `pool_key` is
// filled only for that kind.
struct Command {
  enum Kind { kAdd, kRemove, kUnpause, kDropPool } kind;
  std::shared_ptr<Transfer> transfer;
  std::string pool_key;  // kDropPool
};

// Who holds which pool. Outlives the engine: a hold dropped after the
// engine is gone finds `engine` null.
struct PoolHolds {
  // Guards `engine` as well as `counts`: the engine's destructor has to take it to clear the
  // pointer, so it cannot get past a hold that is just posting its command.
  std::mutex mu;
  Engine* engine = nullptr;
  // Holds per pool key. An entry is erased when its count reaches 0, so the mere presence of a key
  // means that the pool is held.
  std::unordered_map<std::string, size_t> counts;
};

// The object behind the opaque pointer from HoldPool; its destructor gives the count back.
struct PoolHold {
  std::shared_ptr<PoolHolds> holds;
  std::string key;
  ~PoolHold();
};

// The error of a body past its bound.
std::string BodyLimitText(size_t limit) {
  return fmt::format("response body larger than the limit of {} ({} bytes)", FormatByteBound(limit), limit);
}

// What Go's crypto/x509 would have said about the failed verification.
std::string VerificationText(Transfer& t, long verify_result) {
  TlsDiagnostics& d = *t.tls;
  std::lock_guard lock(d.mu);
  // Works on a copy, so that the code substituted below does not alter what the handshake
  // recorded.
  ChainFailure chain = d.chain;
  if (chain.code == X509_V_OK) {
    chain.code = static_cast<int>(verify_result);
    // The chain verified but curl's own host name check failed (it leaves
    // "unspecified" as the verify result).
    if (chain.code == X509_V_ERR_UNSPECIFIED || chain.code == X509_V_ERR_HOSTNAME_MISMATCH ||
        chain.code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      // X509_V_OK now means "the chain is fine, the name is not" and leads past the chain text to
      // the host name text at the end.
      chain.code = X509_V_OK;
    }
  }
  if (chain.code != X509_V_OK) return ChainFailureText(chain);
  // The name to report is the one that curl checked: Open puts `server_name` into the URL when it
  // is set.
  std::string host = t.conn.server_name.empty() ? t.dial_host : t.conn.server_name;
  // Strips the brackets of an IPv6 literal: "[::1]" has 5 characters, and substr(1, 3) leaves
  // "::1".
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return HostnameFailureText(d.leaf, host);
}

// Go's texts for HTTP/1.x framing that curl rejected: response headers past
// the bound, and chunk sizes that do not parse. Empty for anything else.
std::string BrokenFramingText(CURLcode result, std::string_view errbuf, bool headers_done) {
  constexpr std::string_view kBroken = "net/http: HTTP/1.x transport connection broken: ";
  auto headers_exceeded = [&](long limit) {
    return fmt::format("{}net/http: server response headers exceeded {} bytes; aborted", kBroken, limit);
  };
  // Out of memory before the headers are complete is read as a single header line longer than
  // curl's own limit, which is why the limit named is CURL_MAX_HTTP_HEADER.
  if (result == CURLE_OUT_OF_MEMORY && !headers_done) return headers_exceeded(static_cast<long>(CURL_MAX_HTTP_HEADER));  // one line
  // An empty string tells MapError that framing was not the cause, and it goes on to its switch.
  if (result != CURLE_RECV_ERROR) return "";
  if (auto at = errbuf.find("Too large response headers"); at != std::string_view::npos) {
    long limit = 0;
    // Takes the number after the last "> ": a message that ends in "> 307200" gives a limit of
    // 307200.
    if (auto gt = errbuf.rfind("> "); gt != std::string_view::npos) limit = std::atol(std::string(errbuf.substr(gt + 2)).c_str());
    return headers_exceeded(limit);
  }
  if (errbuf.find("Illegal or missing hexadecimal sequence") != std::string_view::npos) {
    return fmt::format("{}invalid byte in chunk length", kBroken);
  }
  if (errbuf.find("Too long hexadecimal number") != std::string_view::npos) {
    return fmt::format("{}http chunk length too large", kBroken);
  }
  // The broad word is tried last, so that the two narrower messages above get their own wording
  // even when they contain it too.
  if (errbuf.find("chunk") != std::string_view::npos) return fmt::format("{}malformed chunked encoding", kBroken);
  return "";
}

// TLS failures other than certificate verification, from OpenSSL's text.
std::string HandshakeText(std::string_view errbuf, const std::string& read_op) {
  // The checks go from the most specific cause to the least; a message that none of them knows is
  // passed on behind "tls: ".
  if (auto text = HandshakeFailureText(errbuf)) return std::string(*text);
  if (errbuf.find("Connection reset by peer") != std::string_view::npos) return read_op + "read: connection reset by peer";
  if (errbuf.find("SSL_ERROR_SYSCALL") != std::string_view::npos) return "EOF";
  return fmt::format("tls: {}", errbuf);
}

class Engine final : public CurlEngine {
 public:
  Engine() {
    holds_->engine = this;
    // curl's global state belongs to the process, while New can make several engines, so the
    // initialisation runs once however many are built.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, because Run reads it in a loop until nothing is left; a blocking read would
    // hang the engine thread there.
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
    // Started last: Run uses both descriptors at once. Members declared after `thread_` are
    // already constructed when the constructor's body runs.
    thread_ = std::thread([this] {
      InstallThreadSignalStack();
      Run();
    });
  }

  // Shuts down in a fixed order: cut off the pool holds, ask the thread to stop, wake and join it,
  // and only then close the descriptors that it was using.
  ~Engine() override {
    {
      // A hold dropped after this block finds a null engine and posts nothing.
      std::lock_guard lock(holds_->mu);
      holds_->engine = nullptr;
    }
    {
      std::lock_guard lock(cmd_mu_);
      stop_ = true;
    }
    // The thread may be in epoll_wait without a time-out and would not notice `stop_` by itself.
    Wake();
    thread_.join();
    close(wakefd_);
    close(epfd_);
  }

  Result<std::unique_ptr<ResponseStream>> Open(const Context& ctx, const ConnectionSettings& conn,
                                               HttpRequest req) override;

  size_t connections_opened() const override { return connections_.load(); }

  // Hands work to the engine thread, from other threads or from the engine thread itself. The
  // command is queued before the wake-up, so a thread that wakes finds it, and commands run in the
  // order they were posted.
  void Post(Command::Kind kind, std::shared_ptr<Transfer> t, std::string pool_key = {}) {
    {
      std::lock_guard lock(cmd_mu_);
      commands_.push_back(Command{kind, std::move(t), std::move(pool_key)});
    }
    Wake();
  }

  // Only counts the hold. The pool itself comes into being in PoolFor, when the first transfer for
  // this key is added.
  std::shared_ptr<const void> HoldPool(const std::string& pool_key) override {
    {
      std::lock_guard lock(holds_->mu);
      ++holds_->counts[pool_key];
    }
    // The shared_ptr remembers that it was made from a PoolHold, so the right destructor runs
    // although the type it shows is `const void`.
    return std::shared_ptr<const void>(new PoolHold{holds_, pool_key});
  }

  size_t pools_open() const override { return pools_open_.load(); }

  // curl calls this for a new socket before it connects, so attempts that then fail are counted
  // too, while a transfer on a reused connection adds nothing.
  static int SockOpt(void* userp, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Engine*>(userp)->connections_.fetch_add(1);
    return CURL_SOCKOPT_OK;
  }

 private:
  void Wake() {
    // An eventfd takes writes of 8 bytes and adds them up, so several wake-ups before the thread
    // looks merge into one.
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakefd_, &one, sizeof one);
  }

  // Finds or creates the pool of `key`; engine thread only. The pointer stays good while `pools_`
  // grows, because the map holds the Pool through a unique_ptr, until DropPool erases it.
  Pool* PoolFor(const std::string& key) {
    auto it = pools_.find(key);
    if (it != pools_.end()) return it->second.get();
    auto pool = std::make_unique<Pool>();
    pool->engine = this;
    pool->multi = curl_multi_init();
    // Lets transfers share one HTTP/2 connection; the next option bounds how many streams may run
    // on it at the same time.
    curl_multi_setopt(pool->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(pool->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    curl_multi_setopt(pool->multi, CURLMOPT_SOCKETFUNCTION, &Engine::SocketCallback);
    curl_multi_setopt(pool->multi, CURLMOPT_SOCKETDATA, pool.get());
    curl_multi_setopt(pool->multi, CURLMOPT_TIMERFUNCTION, &Engine::TimerCallback);
    curl_multi_setopt(pool->multi, CURLMOPT_TIMERDATA, pool.get());
    Pool* raw = pool.get();
    pools_.emplace(key, std::move(pool));
    pools_open_.store(pools_.size());
    return raw;
  }

  // Closes the pool of `key` and its connections once nobody holds it and
  // no transfer runs in it.
  void DropPool(const std::string& key) {
    {
      std::lock_guard lock(holds_->mu);
      // The drop was posted earlier, when the count fell to 0. If a client has taken a hold since
      // then, the key is back in `counts` and the connections are kept for it.
      if (holds_->counts.contains(key)) return;  // held again meanwhile
    }
    auto it = pools_.find(key);
    // A pool with running transfers is left alone. A transfer made with a `pool_hold` carries that
    // hold in its settings, and letting go of it later posts another drop.
    if (it == pools_.end() || !it->second->active.empty()) return;
    Pool* pool = it->second.get();
    // Closing the connections can still call SocketCallback with this Pool, so the Pool is erased
    // only afterwards.
    curl_multi_cleanup(pool->multi);
    // Removes the entries that curl did not report as gone. A later socket may get the same
    // descriptor number and must not lead to a destroyed pool.
    std::erase_if(sockets_, [&](const auto& entry) {
      if (entry.second != pool) return false;
      epoll_ctl(epfd_, EPOLL_CTL_DEL, entry.first, nullptr);
      return true;
    });
    pools_.erase(it);
    pools_open_.store(pools_.size());
  }

  // curl reports here which events it wants for a socket. This mirrors them into epoll and notes
  // the owning pool, which is how Run gets from a ready descriptor back to the multi handle.
  static int SocketCallback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* pool = static_cast<Pool*>(userp);
    Engine* e = pool->engine;
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(e->epfd_, EPOLL_CTL_DEL, s, nullptr);
      e->sockets_.erase(s);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    bool known = e->sockets_.contains(s);
    e->sockets_[s] = pool;
    // The map and epoll can disagree, since the kernel drops a closed descriptor by itself and its
    // number may be reused. A MOD that fails with ENOENT is repeated as ADD, and a failed ADD is
    // repeated as MOD.
    if (epoll_ctl(e->epfd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s, &ev) != 0) {
      epoll_ctl(e->epfd_, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
    }
    return 0;
  }

  // Only notes the deadline; Run makes the call later, because curl must not be entered again from
  // its own callback. A negative value cancels the timer, and 0 makes it due at once.
  static int TimerCallback(CURLM*, long timeout_ms, void* userp) {
    auto* pool = static_cast<Pool*>(userp);
    if (timeout_ms < 0) {
      pool->timer.reset();
    } else {
      pool->timer = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  void Run();
  void RunCommands();
  void CheckDone(Pool* pool);
  void Finish(Pool* pool, const std::shared_ptr<Transfer>& t, CURLcode result);
  Error MapError(Transfer& t, CURLcode result);

  int epfd_ = -1;
  int wakefd_ = -1;
  std::thread thread_;
  std::mutex cmd_mu_;
  std::deque<Command> commands_;
  bool stop_ = false;
  std::atomic<size_t> connections_{0};
  std::atomic<size_t> pools_open_{0};
  std::shared_ptr<PoolHolds> holds_ = std::make_shared<PoolHolds>();
  // Engine thread only.
  std::unordered_map<std::string, std::unique_ptr<Pool>> pools_;
  std::unordered_map<curl_socket_t, Pool*> sockets_;
};

// The engine thread's loop. A pass runs the queued commands, waits for sockets or the nearest
// timer, feeds ready sockets to curl and then fires the timers that are due. Pools are erased only
// by DropPool, from RunCommands, so the loops over `pools_` here are not disturbed by finishing
// transfers.
void Engine::Run() {
  epoll_event events[64];
  for (;;) {
    // Comes before the time-out is worked out, since adding a transfer can set its pool's timer.
    RunCommands();
    {
      std::lock_guard lock(cmd_mu_);
      if (stop_) break;
    }
    // Stays -1, which is a wait without limit, when no pool has a timer.
    int timeout_ms = -1;
    auto now = SteadyClock::now();
    for (auto& [key, pool] : pools_) {
      if (!pool->timer) continue;
      // Rounded up so that the wait does not end before the deadline: 0.4 ms left becomes 1 ms,
      // whereas rounding down would give 0 and make the loop spin.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*pool->timer - now).count();
      // An overdue timer would otherwise give a negative number, and that means "no time-out" to
      // epoll_wait.
      if (ms < 0) ms = 0;
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
    }
    // An interrupted wait returns -1; the socket loop is then skipped and the timers are still
    // looked after.
    int n = epoll_wait(epfd_, events, 64, timeout_ms);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wakefd_) {
        uint64_t v;
        // Empties the counter; otherwise epoll would report the descriptor as ready again at once.
        while (read(wakefd_, &v, sizeof v) > 0) {
        }
        continue;
      }
      auto it = sockets_.find(fd);
      // curl may have let go of this socket while an earlier event of the same batch was handled.
      if (it == sockets_.end()) continue;
      Pool* pool = it->second;
      int flags = 0;
      if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(pool->multi, fd, flags, &running);
      CheckDone(pool);
    }
    // Read again because the wait and the socket work took time.
    now = SteadyClock::now();
    for (auto& [key, pool] : pools_) {
      if (pool->timer && *pool->timer <= now) {
        // Cleared before the call, as curl may set a new timer during it; clearing afterwards
        // would lose that one.
        pool->timer.reset();
        int running = 0;
        curl_multi_socket_action(pool->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        CheckDone(pool.get());
      }
    }
  }
  // Shutting down: abort whatever still runs.
  for (auto& [key, pool] : pools_) {
    // A copy, because Finish erases from `pool->active` while this loop runs.
    auto active = pool->active;
    for (auto& [easy, t] : active) {
      {
        std::lock_guard lock(t->mu);
        // A reason that is already there, such as a context's deadline, is kept.
        if (!t->abort_reason) t->abort_reason = Error("transport shut down", ErrorKind::kClosed);
      }
      t->abort = true;
      Finish(pool.get(), t, CURLE_ABORTED_BY_CALLBACK);
    }
    curl_multi_cleanup(pool->multi);
  }
  pools_.clear();
  pools_open_.store(0);
}

// Gives one hold back. With two holds the first drop takes the count from 2 to 1 and returns; the
// second reaches 0, erases the key and asks the engine thread to close the pool.
PoolHold::~PoolHold() {
  std::lock_guard lock(holds->mu);
  auto it = holds->counts.find(key);
  if (it == holds->counts.end() || --it->second > 0) return;
  holds->counts.erase(it);
  // Posted with `holds->mu` still locked, so the engine cannot go away between the null test and
  // the call.
  if (holds->engine != nullptr) holds->engine->Post(Command::kDropPool, nullptr, key);
}

// Takes the whole queue in one swap and runs it without `cmd_mu_`. Running a command can post
// another one, for example when the last reference to a transfer goes and its pool hold with it;
// with the mutex held that would deadlock.
void Engine::RunCommands() {
  std::deque<Command> batch;
  {
    std::lock_guard lock(cmd_mu_);
    batch.swap(commands_);
  }
  for (auto& cmd : batch) {
    auto& t = cmd.transfer;
    switch (cmd.kind) {
      case Command::kAdd: {
        // The context can end between its registration in Open and the add command. Its kRemove
        // then comes first and finds no pool, so the abort has to be caught here or the transfer
        // would start all the same.
        if (t->abort) {
          std::lock_guard lock(t->mu);
          t->finished = true;
          t->error = t->abort_reason.value_or(CanceledError());
          t->cv.notify_all();
          break;
        }
        Pool* pool = PoolFor(t->conn.pool_key);
        t->pool = pool;
        // Entered before curl gets the handle, so that the transfer is kept alive for its
        // callbacks.
        pool->active.emplace(t->easy, t);
        CURLMcode mc = curl_multi_add_handle(pool->multi, t->easy);
        if (mc != CURLM_OK) {
          pool->active.erase(t->easy);
          std::lock_guard lock(t->mu);
          t->finished = true;
          t->error = Error(curl_multi_strerror(mc));
          t->cv.notify_all();
        }
        break;
      }
      case Command::kRemove:
        // A transfer that has already finished is no longer in the map, which makes a late remove
        // harmless.
        if (t->pool != nullptr && t->pool->active.contains(t->easy)) {
          Finish(t->pool, t, CURLE_ABORTED_BY_CALLBACK);
        }
        break;
      case Command::kUnpause:
        if (t->pool != nullptr && t->pool->active.contains(t->easy)) {
          // curl may deliver the bytes it held back from within this call, which runs
          // WriteCallback and can end the transfer; hence the check for finished transfers right
          // after it.
          curl_easy_pause(t->easy, CURLPAUSE_CONT);
          CheckDone(t->pool);
        }
        break;
      case Command::kDropPool:
        DropPool(cmd.pool_key);
        break;
    }
  }
}

// Collects the transfers that curl reports as done. It has to follow the calls that drive a pool,
// since curl only queues these messages.
void Engine::CheckDone(Pool* pool) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(pool->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = pool->active.find(msg->easy_handle);
    if (it == pool->active.end()) continue;
    // Keeps the transfer alive while Finish erases its map entry. The result code is passed by
    // value, because `msg` is no longer valid once the handle has been removed.
    auto t = it->second;
    Finish(pool, t, msg->data.result);
  }
}

// The one way out for a transfer that was added to a pool, whether it completed, failed or was
// aborted. It settles the error, detaches the handle and then wakes the reader.
void Engine::Finish(Pool* pool, const std::shared_ptr<Transfer>& t, CURLcode result) {
  std::optional<Error> error;
  // An abort outranks curl's result, which is then only a consequence, such as the write error
  // caused by WriteCallback returning 0.
  if (t->abort) {
    std::lock_guard lock(t->mu);
    error = t->abort_reason.value_or(CanceledError());
  } else if (result != CURLE_OK) {
    // Called without the transfer's lock, because MapError takes it itself.
    error = MapError(*t, result);
  }
  // Once the handle is out, curl makes no more callbacks for this transfer, so the state published
  // below is final.
  curl_multi_remove_handle(pool->multi, t->easy);
  pool->active.erase(t->easy);
  t->pool = nullptr;
  {
    std::lock_guard lock(t->mu);
    t->finished = true;
    if (error) t->error = std::move(error);
    t->cv.notify_all();
  }
}

// Turns curl's result code into the text that Go would give, using the errno, the addresses and
// the phase the transfer had reached. It runs while the easy handle still holds those details.
Error Engine::MapError(Transfer& t, CURLcode result) {
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  char* primary_ip = nullptr;
  long primary_port = 0;
  char* local_ip = nullptr;
  long local_port = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &primary_ip);
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &primary_port);
  curl_easy_getinfo(t.easy, CURLINFO_LOCAL_IP, &local_ip);
  curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local_port);
  // The two times stay 0 until their phase is complete; the time-out case below tells the phases
  // apart by that.
  curl_off_t connect_time = 0;
  curl_off_t appconnect_time = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &appconnect_time);
  bool headers_done;
  {
    std::lock_guard lock(t.mu);
    headers_done = t.headers_done;
  }
  // Uses the peer curl connected to, or the host and port that were asked for when no address is
  // known.
  std::string remote = primary_ip != nullptr && primary_ip[0] != 0 && primary_port != 0
                           ? JoinHostPort(primary_ip, std::to_string(primary_port))
                           : JoinHostPort(t.dial_host, t.dial_port);
  std::string local = local_ip != nullptr && local_ip[0] != 0 ? JoinHostPort(local_ip, std::to_string(local_port)) : "";
  std::string read_op = local.empty() ? fmt::format("read tcp {}: ", remote) : fmt::format("read tcp {}->{}: ", local, remote);
  std::string write_op = local.empty() ? fmt::format("write tcp {}: ", remote) : fmt::format("write tcp {}->{}: ", local, remote);
  std::string errbuf = t.errbuf[0] != 0 ? t.errbuf : curl_easy_strerror(result);
  std::string proxy_prefix = t.conn.via_proxy ? "proxyconnect tcp: " : "";
  bool https = t.request.url.starts_with("https:");
  // Comes before the switch because these faults mostly arrive as CURLE_RECV_ERROR, where they
  // would be reported as a plain EOF.
  if (std::string framing = BrokenFramingText(result, errbuf, headers_done); !framing.empty()) return Error(framing);

  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", t.dial_host));
    case CURLE_COULDNT_RESOLVE_PROXY: {
      std::string host = errbuf;
      auto q = errbuf.find(": ");
      // The proxy's name is only in curl's message; "Could not resolve proxy: proxy.local" yields
      // "proxy.local".
      if (q != std::string::npos) host = errbuf.substr(q + 2);
      return Error(fmt::format("proxyconnect tcp: dial tcp: lookup {}: no such host", host));
    }
    case CURLE_COULDNT_CONNECT:
      if (os_errno != 0) {
        return Error(fmt::format("{}dial tcp {}: connect: {}", proxy_prefix, remote, ErrnoText(static_cast<int>(os_errno))));
      }
      return Error(fmt::format("{}dial tcp {}: connect: connection refused", proxy_prefix, remote));
    case CURLE_OPERATION_TIMEDOUT:
      // Without a connect time the TCP connection was never made. With one but no TLS time on
      // https, the handshake was what hung; otherwise the time ran out while reading.
      if (connect_time == 0) return Error(fmt::format("{}dial tcp {}: i/o timeout", proxy_prefix, remote));
      if (https && appconnect_time == 0) return Error("net/http: TLS handshake timeout");
      return Error(fmt::format("{}i/o timeout", read_op));
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      return Error(VerificationText(t, verify));
    }
    case CURLE_SSL_CONNECT_ERROR:
      if (os_errno == ECONNRESET) return Error(read_op + "read: connection reset by peer");
      return Error(HandshakeText(errbuf, read_op));
    case CURLE_GOT_NOTHING:
      return Error("EOF", ErrorKind::kEOF);
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF", ErrorKind::kEOF);
    case CURLE_RECV_ERROR:
      if (os_errno == ECONNRESET || errbuf.find("reset by peer") != std::string::npos) {
        return Error(read_op + "read: connection reset by peer");
      }
      if (os_errno != 0) return Error(read_op + "read: " + ErrnoText(static_cast<int>(os_errno)));
      // Same break, two meanings: before the headers there was no answer, after them the body was
      // cut short.
      return Error(headers_done ? "unexpected EOF" : "EOF", ErrorKind::kEOF);
    case CURLE_SEND_ERROR:
      if (os_errno == EPIPE) return Error(write_op + "write: broken pipe");
      if (os_errno == ECONNRESET) return Error(write_op + "write: connection reset by peer");
      if (os_errno != 0) return Error(write_op + "write: " + ErrnoText(static_cast<int>(os_errno)));
      return Error("EOF", ErrorKind::kEOF);
    case CURLE_BAD_CONTENT_ENCODING:
      return Error("gzip: invalid header");
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (headers_done) return Error("unexpected EOF", ErrorKind::kEOF);
      return Error(fmt::format("http2: {}", errbuf));
    default:
      return Error(errbuf);
  }
}

// curl calls this once per header line. A return value other than the size passed in would make
// curl fail the transfer, so lines that are ignored return it too.
size_t HeaderCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lock(t->mu);
    if (t->headers_done) return size * n;  // trailers
  }
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so the headers of an interim answer before it are thrown
    // away.
    t->pending_headers = HttpHeaders();
    auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8: substr(5, 3) gives version "1.1" and substr(9, 3)
    // gives status 200. For "HTTP/2 200" it is at 6 and the version is "2".
    std::string_view version = line.substr(5, sp == std::string_view::npos ? std::string_view::npos : sp - 5);
    t->pending_version = std::string(version);
    t->pending_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    // An empty line ends a block. Interim answers such as 100 are passed over because another
    // status line follows; 101 counts as final because no further HTTP answer comes after it.
    if (t->pending_status >= 200 || t->pending_status == 101) {
      std::lock_guard lock(t->mu);
      t->headers_done = true;
      t->status = t->pending_status;
      t->version = t->pending_version;
      t->headers = std::move(t->pending_headers);
      t->cv.notify_all();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->pending_headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t bytes = size * n;
  // Returning fewer bytes than were offered makes curl fail the transfer; Finish then reports the
  // abort reason.
  if (t->abort) return 0;
  std::lock_guard lock(t->mu);
  t->received += bytes;
  if (t->received > t->request.max_body) {
    // Past the bound: fail the transfer and drop what waits unread.
    t->over_limit = true;
    if (!t->abort_reason) {
      t->abort_reason = Error(fmt::format("{} \"{}\": {}", GoMethodName(t->request.method), t->request.url,
                                          BodyLimitText(t->request.max_body)));
    }
    // The swap frees the memory at once, where clear() would keep the capacity.
    std::string().swap(t->buffer);
    t->abort = true;
    t->cv.notify_all();
    return 0;
  }
  // Pauses only when something is already waiting; a single chunk larger than the bound would
  // otherwise be refused for ever. With the default of 4194304 bytes, 4190000 waiting and 16384
  // arriving make 4206384, so the transfer pauses.
  if (!t->buffer.empty() && t->buffer.size() + bytes > t->request.max_buffered) {
    t->paused = true;
    // curl keeps the refused bytes and offers them again after kUnpause, so they must not be
    // appended here.
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, bytes);
  t->cv.notify_all();
  return bytes;
}

// The reader's end of a Transfer. It takes bytes from the shared buffer and steers the transfer by
// posting commands to the engine.
class CurlResponseStream final : public ResponseStream {
 public:
  CurlResponseStream(Engine* engine, std::shared_ptr<Transfer> t, Context::Registration reg)
      : engine_(engine), t_(std::move(t)), reg_(std::move(reg)) {}

  ~CurlResponseStream() override { Cancel(); }

  // Needs no lock: Open hands the stream out only after the headers are complete, and they do not
  // change afterwards.
  int status() const override { return t_->status; }
  const HttpHeaders& headers() const override { return t_->headers; }
  std::string_view http_version() const override { return t_->version; }

  bool body_limit_exceeded() const override {
    std::lock_guard lock(t_->mu);
    return t_->over_limit;
  }

  Result<std::string> Read(const Context& ctx) override {
    // The callback takes and releases the lock before notifying. A waiter is then either still
    // ahead of its test or already asleep, so the wake-up cannot fall between the two and be lost.
    auto wake = ctx.OnDone([t = t_.get()] {
      { std::lock_guard lock(t->mu); }
      t->cv.notify_all();
    });
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->buffer.empty() || t_->finished || ctx.Done() || t_->over_limit; });
    // A deadline ends the read at once, however much is waiting.
    if (ctx.Done()) return std::unexpected(*ctx.Err());
    // An abort discards the bytes still waiting, unlike an ordinary failure, whose error is
    // returned only after the buffer has been read empty.
    if (t_->abort && t_->abort_reason && (t_->finished || t_->over_limit)) {
      std::string().swap(t_->buffer);
      return std::unexpected(*t_->abort_reason);
    }
    if (!t_->buffer.empty()) {
      std::string out;
      // Takes everything at once, so the buffer is empty when a paused chunk is offered again and
      // the chunk is accepted whatever its size.
      out.swap(t_->buffer);
      if (t_->paused) {
        t_->paused = false;
        // The transfer's lock is released before the queue's lock is taken.
        lock.unlock();
        engine_->Post(Command::kUnpause, t_);
      }
      return out;
    }
    if (t_->finished) {
      if (t_->error) return std::unexpected(*t_->error);
      return std::string();
    }
    return std::unexpected(*ctx.Err());
  }

  void Cancel() override {
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // Cancel.
    if (cancelled_.exchange(true)) return;
    reg_.Reset();
    bool finished;
    {
      std::lock_guard lock(t_->mu);
      finished = t_->finished;
      // The first reason wins, so a deadline that already struck is not turned into a
      // cancellation.
      if (!finished && !t_->abort_reason) t_->abort_reason = CanceledError();
    }
    if (!finished) {
      // Set ahead of the command so that WriteCallback refuses data even before the engine thread
      // gets to kRemove.
      t_->abort = true;
      engine_->Post(Command::kRemove, t_);
    }
  }

 private:
  Engine* engine_;
  std::shared_ptr<Transfer> t_;
  Context::Registration reg_;
  std::atomic<bool> cancelled_{false};
};

// Prepares the easy handle on the caller's thread, hands it to the engine thread and waits for the
// headers. Until the add command is posted no other thread works with the handle.
Result<std::unique_ptr<ResponseStream>> Engine::Open(const Context& ctx, const ConnectionSettings& conn,
                                                     HttpRequest req) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto parts = SplitUrl(req.url);
  if (!parts) return Fail(fmt::format("unsupported protocol scheme \"\""));
  if (parts->port.empty()) parts->port = parts->scheme == "https" ? "443" : "80";
  auto t = std::make_shared<Transfer>();
  t->engine = this;
  t->conn = conn;
  t->dial_host = parts->host;
  t->dial_port = parts->port;
  t->request = std::move(req);
  HttpRequest& r = t->request;

  CURL* easy = curl_easy_init();
  t->easy = easy;
  std::string url = r.url;
  if (!conn.server_name.empty() && parts->scheme == "https") {
    // Connect to the real host while SNI and the certificate check use the
    // server name.
    url = fmt::format("{}://{}:{}{}", parts->scheme, conn.server_name, parts->port, parts->rest);
    std::string target = fmt::format("{}:{}:{}", conn.server_name, parts->port, JoinHostPort(parts->host, parts->port));
    t->connect_to = curl_slist_append(nullptr, target.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->connect_to);
    // The URL now carries the server name, so the real host must be given explicitly; a Host
    // header set by the caller is kept. Port 443 is left out as the default of https.
    if (!r.headers.Has("Host")) {
      bool default_port = (parts->port == "443");
      r.headers.Add("Host", default_port ? UrlHost(parts->host) : JoinHostPort(parts->host, parts->port));
    }
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  // Keeps curl from using signals, which do not mix with a process of many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  // Offers HTTP/2 during the TLS handshake only; plain http URLs stay on HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Waiting for a connection to multiplex on only pays where HTTP/2 can be
  // negotiated (TLS); on plain HTTP/1.1 it would queue concurrent requests
  // behind each other instead of opening another connection.
  if (url.rfind("https://", 0) == 0) curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(conn.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  if (!conn.disable_compression) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Without this the proxy's answer to CONNECT would reach HeaderCallback, and its 200 would be
  // taken for the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Set even when it is empty, since curl would otherwise look up the proxy variables of the
  // environment by itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, conn.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Engine::SockOpt);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());

  // TLS.
  if (conn.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!conn.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(conn.ca_pem.data()), conn.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    // Only the configured authority is trusted, as Go does with CAData.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!conn.cert_pem.empty()) {
    curl_blob cert{const_cast<char*>(conn.cert_pem.data()), conn.cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(conn.key_pem.data()), conn.key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  // The callback runs only for a new TLS context, so the diagnostics stay empty when the transfer
  // gets a connection that is already open.
  t->tls_holder = new std::shared_ptr<TlsDiagnostics>(t->tls);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t->tls_holder);

  // Method and body.
  if (r.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // HEAD needs this option rather than a custom method name, with which curl would wait for a
    // body that does not come.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // POST, PUT and PATCH get a body even when it is empty, so that a length of 0 is sent; a
    // DELETE without a body goes out without one.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      // The explicit size lets the body contain zero bytes; curl would otherwise measure it as a C
      // string.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    }
  }
  for (const auto& [name, value] : r.headers.entries()) {
    // "Name;" is curl's notation for a header with an empty value; "Name:" would remove the header
    // instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Removes the "Expect: 100-continue" that curl may add to larger bodies, and with it the wait
  // for the server's go-ahead.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);

  // A context that ends aborts the transfer, in any phase.
  std::weak_ptr<Transfer> weak = t;
  // Holds the transfer weakly, so that a long-lived context does not keep finished transfers and
  // their buffers in memory.
  auto reg = ctx.OnDone([this, weak, ctx] {
    auto tr = weak.lock();
    if (!tr) return;
    {
      std::lock_guard lock(tr->mu);
      if (tr->finished) return;
      if (!tr->abort_reason) tr->abort_reason = ctx.Err().value_or(CanceledError());
    }
    tr->abort = true;
    Post(Command::kRemove, tr);
  });
  // From here on the easy handle belongs to the engine thread and must not be touched on this one.
  Post(Command::kAdd, t);

  // Made before the wait on purpose: an early return below destroys the stream, and its Cancel
  // aborts the transfer.
  auto stream = std::make_unique<CurlResponseStream>(this, t, std::move(reg));
  {
    auto wake = ctx.OnDone([tr = t.get()] {
      { std::lock_guard lock(tr->mu); }
      tr->cv.notify_all();
    });
    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->headers_done || t->finished || ctx.Done(); });
    // Headers that did arrive count even if the context ended at the same moment; the next Read
    // then reports the context's error.
    if (!t->headers_done) {
      if (t->finished && t->error) return std::unexpected(*t->error);
      if (ctx.Done()) return std::unexpected(*ctx.Err());
      return Fail("EOF", ErrorKind::kEOF);
    }
  }
  // A declared length past the bound fails before any of it is read (a
  // compressed body is counted as it is decoded instead).
  if (t->request.max_body != kUnboundedBody && !t->headers.Has("Content-Encoding")) {
    std::string_view length = t->headers.Get("Content-Length");
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
    // The whole value has to be a number. One like "12, 12" stops the parser early and is ignored
    // here, which leaves the bound to WriteCallback.
    if (!length.empty() && ec == std::errc() && end == length.data() + length.size() &&
        declared > t->request.max_body) {
      stream->Cancel();
      return Fail(BodyLimitText(t->request.max_body));
    }
  }
  return std::unique_ptr<ResponseStream>(std::move(stream));
}

}  // namespace

CurlEngine& CurlEngine::Shared() {
  return ProcessInstance<CurlEngine>::Get([]() -> CurlEngine* { return new Engine(); });
}

std::unique_ptr<CurlEngine> CurlEngine::New() { return std::make_unique<Engine>(); }

}  // namespace halcyra::kube
