/*
 * Relays loopback connections to a pod port, one WebSocket per connection. Start binds the
 * listener on the caller's thread and posts Accept, which registers a Relay in `relays` and posts
 * its Begin. Begin dials, Opened starts ReadRemote and ReadLocal as two independent loops, and End
 * closes both sides and takes the relay out of the map. The listener works on `strand` and each
 * relay on its WebSocket's executor, so what they share is guarded by relays_mu. Stop copies the
 * map under that lock and posts an End to each relay.
 */
#include "kube/streams/portforward.h"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "common/context.h"
#include "kube/apimachinery/paths.h"
#include "kube/transport/websocket_client.h"
#include "logger/logger.h"

namespace halcyra::kube {
namespace {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// The largest local read, 262144 bytes, and so the most payload one outgoing message carries. Each
// relay allocates a buffer of this size for its whole life.
constexpr size_t kChunk = 256 << 10;
constexpr char kDataChannel = 0;
constexpr char kErrorChannel = 1;

}  // namespace

struct PortForwarder::Impl : std::enable_shared_from_this<PortForwarder::Impl> {
  struct Relay;

  explicit Impl(asio::io_context& io_context)
      : io(io_context), strand(asio::make_strand(io_context)), acceptor(strand), retry(strand) {}

  asio::io_context& io;
  std::shared_ptr<ClusterTransport> transport;
  PortForwardOptions options;
  std::string path_and_query;
  Callbacks callbacks;
  // Held while on_error runs, so the destructor waits for a callback under way on another thread.
  // It is recursive because a callback may destroy the forwarder, which locks it again on the same
  // thread.
  std::recursive_mutex callback_mu;
  bool detached = false;
  // Handed to each dial, so the one Cancel in Stop reaches the dials still under way.
  Context ctx = Context::WithCancel(Context::Background());

  // Must be declared before acceptor and retry: members are initialised in declaration order, and
  // both are constructed from it.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;  // on `strand`
  asio::steady_timer retry;
  // Written in Start before Accept is posted and only read afterwards, so it needs no lock.
  int port = 0;

  // Also guards next_id and relays.
  mutable std::mutex relays_mu;
  bool stopped = false;  // guarded by relays_mu
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Relay>> relays;

  void Report(const Error& e) {
    logger::Logf("Port forward {}/{}:{}: {}", options.namespace_, options.pod, options.remote_port, e.message());
    std::lock_guard lock(callback_mu);
    if (!detached && callbacks.on_error) callbacks.on_error(e);
  }

  void Accept();
  void Remove(uint64_t id) {
    std::lock_guard lock(relays_mu);
    relays.erase(id);
  }
  void Stop();
};

// One local connection and its WebSocket; everything runs on ws's strand.
// The forwarder owns its relays; a relay only refers back to it, so that the
// two never keep each other alive (an io_context that goes with handlers
// still queued drops them without running them).
struct PortForwarder::Impl::Relay : std::enable_shared_from_this<Relay> {
  // The port text is built while the forwarder is at hand, since `owner` may have expired by the
  // time an error needs it. A listener on 8080 for remote port 80 gives "8080 -> 80".
  Relay(const std::shared_ptr<Impl>& forwarder, std::shared_ptr<WebSocketClient> socket, tcp::socket conn,
        uint64_t relay_id)
      : owner(forwarder),
        ports(fmt::format("{} -> {}", forwarder->port, forwarder->options.remote_port)),
        ws(std::move(socket)),
        local(std::move(conn)),
        id(relay_id),
        up(1 + kChunk) {
    // Set once for good: ReadLocal reads in behind this byte, so a message goes out without
    // copying the payload to make room for the channel.
    up[0] = kDataChannel;
  }

  std::weak_ptr<Impl> owner;
  std::string ports;  // "L -> R", for the texts
  std::shared_ptr<WebSocketClient> ws;
  tcp::socket local;
  uint64_t id;
  std::vector<char> up;  // channel byte, then what was read from `local`
  // Each channel sends its own port frame, so each needs its own flag.
  bool data_port_seen = false;
  bool error_port_seen = false;
  std::string error_text;
  bool closing = false;  // the local side ended; the WebSocket is closing
  // Set once by End. Handlers that complete later check it first and leave the closed socket
  // alone.
  bool ended = false;

  const std::string& Ports() const { return ports; }

  void Begin() {
    auto owner = this->owner.lock();
    if (!owner) return End(std::nullopt);
    ClusterDial dial;
    dial.path_and_query = owner->path_and_query;
    dial.subprotocols = {std::string(kPortForwardProtocol)};
    dial.what.verb = "GET";
    dial.what.resource = "pods";
    dial.what.name = owner->options.pod;
    DialCluster(owner->transport, ws, std::move(dial), owner->ctx,
                [self = shared_from_this()](const Status& st) { self->Opened(st); });
  }

  void Opened(const Status& st) {
    // Stop can end the relay while the dial is under way; its late result is then dropped without
    // a report.
    if (ended) return;
    if (!st) return End(Error::Wrapf(st.error(), "error creating stream for port {}", Ports()));
    // ReadRemote's reading of channel bytes and port frames holds only for this subprotocol, so a
    // handshake that settled on another, or on none, ends here before a byte is relayed.
    if (ws->subprotocol() != kPortForwardProtocol) {
      return End(Error(fmt::format("error creating stream for port {}: the server chose the subprotocol \"{}\", not {}",
                                   Ports(), ws->subprotocol(), kPortForwardProtocol)));
    }
    // Writes to the local side are tried at once (below); the reads stay
    // asynchronous.
    error_code ignored;
    // In blocking mode the write_some in ReadRemote would hold up an I/O thread on a full send
    // buffer instead of returning would_block.
    local.non_blocking(true, ignored);
    ReadRemote();
    ReadLocal();
  }

  // local -> pod
  void ReadLocal() {
    local.async_read_some(asio::buffer(up.data() + 1, up.size() - 1),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            if (self->ended) return;
                            if (ec == asio::error::eof) {
                              // No half-close in this protocol: the WebSocket
                              // ends, and with it the pod's connection.
                              self->closing = true;
                              // `closing` is set before this call because the close can fail the
                              // read that is pending in ReadRemote. That read then returns quietly
                              // and leaves the ending to this completion, so a normal end is not
                              // reported as a broken stream.
                              self->ws->Close([self](const Status&) { self->End(std::nullopt); });
                              return;
                            }
                            if (ec) return self->End(std::nullopt);
                            // Reading 100 bytes sends 101, the channel byte included. The next
                            // ReadLocal waits for this completion because it would overwrite `up`
                            // while the write still uses it.
                            self->ws->Write(std::string_view(self->up.data(), n + 1), [self](const Status& st) {
                              if (self->ended) return;
                              if (!st) return self->End(std::nullopt);
                              self->ReadLocal();
                            });
                          });
  }

  // pod -> local
  void ReadRemote() {
    ws->Read([self = shared_from_this()](const Status& st, std::string_view message) {
      if (self->ended) return;
      if (!st) {
        if (self->closing) return;  // the close's completion ends the relay
        // A closed WebSocket is the ordinary end of the pod's side, so it ends the relay without a
        // report.
        if (st.error().kind() == ErrorKind::kClosed) return self->End(std::nullopt);
        return self->End(Error::Wrap("error copying from remote stream to local connection", st.error()));
      }
      if (message.empty()) return self->ReadRemote();
      char channel = message[0];
      std::string_view data = message.substr(1);
      bool* port_seen = channel == kDataChannel ? &self->data_port_seen
                        : channel == kErrorChannel ? &self->error_port_seen
                                                   : nullptr;
      if (port_seen == nullptr) return self->ReadRemote();  // a channel of a port we did not ask for
      if (!*port_seen) {
        // The first frame of a channel names its port (little-endian).
        if (data.size() < 2) {
          return self->End(Error(fmt::format("error creating stream for port {}: invalid port frame", self->Ports())));
        }
        *port_seen = true;
        // For port 80 the first frame is the bytes 0, 80, 0: cutting the two port bytes leaves
        // `data` empty, and the checks below just read on. Bytes that follow the port in the same
        // frame are treated as payload.
        data.remove_prefix(2);
      }
      if (channel == kErrorChannel) {
        self->error_text.append(data);
        // An empty text is no error: the channel's port frame alone gets here on a healthy
        // connection. The first text that is not empty ends the relay.
        if (self->error_text.empty()) return self->ReadRemote();
        return self->End(Error(fmt::format("an error occurred forwarding {}: {}", self->Ports(), self->error_text)));
      }
      if (data.empty()) return self->ReadRemote();
      // Straight into the local socket's send buffer while it has room: the
      // next read starts here, with no hand-off through the I/O threads'
      // queue; only what does not fit waits for the socket.
      error_code ec;
      size_t sent = self->local.write_some(asio::buffer(data.data(), data.size()), ec);
      // A full send buffer is no failure: nothing was taken, so the whole payload goes to
      // async_write below. If 600 of 1000 bytes had fit, only the last 400 would go there.
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        sent = 0;
      }
      if (ec) return self->End(std::nullopt);
      if (sent == data.size()) {
        if (!self->closing) self->ReadRemote();
        return;
      }
      data.remove_prefix(sent);
      // The buffer points into `message` rather than a copy, so the next Read is issued only after
      // this write has completed.
      asio::async_write(self->local, asio::buffer(data.data(), data.size()), [self](const error_code& ec, size_t) {
        if (self->ended) return;
        if (ec) return self->End(std::nullopt);
        if (!self->closing) self->ReadRemote();
      });
    });
  }

  // Must run on the WebSocket's executor. The first call wins and later ones do nothing, so both
  // loops, the close and Stop may all call it. The report comes before Remove, so connections()
  // still counts this relay while on_error runs.
  void End(std::optional<Error> failure) {
    if (ended) return;
    ended = true;
    error_code ignored;
    local.shutdown(tcp::socket::shutdown_both, ignored);
    local.close(ignored);
    ws->Abort();
    if (auto forwarder = owner.lock()) {
      if (failure) forwarder->Report(*failure);
      forwarder->Remove(id);
    }
  }
};

void PortForwarder::Impl::Accept() {
  auto ws = WebSocketClient::New(io);
  // The WebSocket is made before there is a connection so that the new socket can be accepted onto
  // its executor; both ends of a relay then share one strand and need no lock.
  acceptor.async_accept(ws->executor(), [self = shared_from_this(), ws](const error_code& ec, tcp::socket conn) {
    // An accept that succeeded just before Stop closed the acceptor can still be queued; is_open
    // catches it, and `conn` closes as it is dropped.
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      logger::Logf("Port forward {}/{}:{}: accept: {}", self->options.namespace_, self->options.pod,
                   self->options.remote_port, ec.message());
      self->retry.expires_after(std::chrono::milliseconds(100));
      self->retry.async_wait([self](const error_code& wec) {
        // Cancelling the timer ends the loop here. If it had already fired, Accept runs once more
        // on the closed acceptor and stops at the is_open check.
        if (!wec) self->Accept();
      });
      return;
    }
    error_code ignored;
    conn.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Relay> relay;
    {
      std::lock_guard lock(self->relays_mu);
      // Tested under the lock Stop uses to copy the map, so a relay is either in that copy or
      // never made.
      if (self->stopped) return;
      uint64_t id = ++self->next_id;
      relay = std::make_shared<Relay>(self, ws, std::move(conn), id);
      self->relays.emplace(id, relay);
    }
    ws->Post([relay] { relay->Begin(); });
    self->Accept();
  });
}

void PortForwarder::Impl::Stop() {
  std::vector<std::shared_ptr<Relay>> open;
  {
    std::lock_guard lock(relays_mu);
    if (stopped) return;
    stopped = true;
    for (auto& [id, relay] : relays) open.push_back(relay);
  }
  ctx.Cancel();
  // The acceptor and timer may only be touched on their strand, while Stop runs on any thread. The
  // captured pointer keeps Impl alive after the forwarder is gone.
  asio::post(strand, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor.close(ignored);
    self->retry.cancel();
  });
  for (auto& relay : open) {
    relay->ws->Post([relay] { relay->End(std::nullopt); });
  }
}

PortForwarder::PortForwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PortForwarder::~PortForwarder() {
  {
    std::lock_guard lock(impl_->callback_mu);
    // Detaching comes before Stop, so failures that the stopping itself causes reach no callback.
    impl_->detached = true;
  }
  Stop();
}

Result<std::string> PortForwardPathAndQuery(const std::string& ns, const std::string& pod, int port) {
  ApiPath where;
  where.version = "v1";
  where.resource = "pods";
  where.namespace_ = ns;
  where.name = pod;
  where.subresource = "portforward";
  auto path = BuildApiPath(where);
  if (!path) return std::unexpected(path.error());
  return fmt::format("{}?ports={}", *path, port);
}

Result<std::unique_ptr<PortForwarder>> PortForwarder::Start(asio::io_context& io,
                                                            std::shared_ptr<ClusterTransport> transport,
                                                            PortForwardOptions options, Callbacks callbacks) {
  if (options.remote_port < 1 || options.remote_port > 65535) {
    return Failf("invalid port {}: must be between 1 and 65535", options.remote_port);
  }
  if (options.local_port < 0 || options.local_port > 65535) {
    return Failf("invalid port {}: must be between 0 and 65535", options.local_port);
  }
  auto path = PortForwardPathAndQuery(options.namespace_, options.pod, options.remote_port);
  if (!path) return std::unexpected(path.error());

  auto impl = std::make_shared<Impl>(io);
  impl->transport = std::move(transport);
  impl->path_and_query = std::move(*path);
  impl->options = std::move(options);
  impl->callbacks = std::move(callbacks);

  const std::string address = fmt::format("127.0.0.1:{}", impl->options.local_port);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(impl->options.local_port));
  error_code ec;
  // Reads `ec` by reference, so it must be called before the next step overwrites the failing
  // code.
  auto listen_error = [&](std::string_view op) {
    return Failf("listen tcp {}: {}: {}", address, op,
                 ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message());
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return listen_error("socket");
  // Has to precede bind. It lets the port be bound again while old connections on it linger in
  // TIME_WAIT; bind overwrites `ec`, so a failure here does not stop the start.
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return listen_error("bind");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error("listen");
  // Read back from the socket because local_port may be 0, and done before Accept is posted
  // because relays copy it into their texts.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  asio::post(impl->strand, [impl] { impl->Accept(); });
  return std::make_unique<PortForwarder>(impl);
}

int PortForwarder::local_port() const { return impl_->port; }

void PortForwarder::Stop() { impl_->Stop(); }

size_t PortForwarder::connections() const {
  std::lock_guard lock(impl_->relays_mu);
  return impl_->relays.size();
}

}  // namespace halcyra::kube
