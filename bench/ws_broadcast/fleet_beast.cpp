// The client fleet: Beast WebSocket clients, each on a strand of one I/O
// context run by a few threads. Every client reads all the time (so it
// answers pings), counts what it receives, and takes the latency of every
// event it finds in a batch from the send time stamped into its row.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench.h"

namespace halcyra::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& ioc, Fleet::Counters& counters, bool compression)
      : ws(asio::make_strand(ioc)), counters(counters), compression(compression) {}

  void Connect(int port, std::function<void(bool)> done) {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [self = shared_from_this(), port, done](beast::error_code ec) mutable {
          if (ec) return done(false);
          auto& sock = beast::get_lowest_layer(self->ws).socket();
          sock.set_option(asio::socket_base::linger(true, 0));  // no TIME_WAIT left behind
          sock.set_option(tcp::no_delay(true));
          if (self->compression) {
            bws::permessage_deflate pmd;
            pmd.client_enable = true;
            self->ws.set_option(pmd);
          }
          self->ws.read_message_max(64u << 20);
          self->ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/api/v1/ws",
                                   [self, done](beast::error_code ec) {
                                     beast::get_lowest_layer(self->ws).expires_never();
                                     if (ec) return done(false);
                                     self->Read();
                                     done(true);
                                   });
        });
  }

  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return;
      self->OnMessage(n);
      self->buffer.consume(self->buffer.size());
      self->Read();
    });
  }

  // A page's "type" is among its first or its last keys (the wire map's keys
  // are sorted, so it follows the rows): looking there alone keeps the
  // clients from scanning every page, which made them the limit.
  static bool IsPage(std::string_view text) {
    constexpr std::string_view kType = R"("type":"bulk_list")";
    constexpr size_t kEdge = 512;
    if (text.substr(0, kEdge).find(kType) != std::string_view::npos) return true;
    return text.size() > kEdge && text.substr(text.size() - kEdge).find(kType) != std::string_view::npos;
  }

  void OnMessage(size_t n) {
    counters.bytes += static_cast<int64_t>(n);
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (n > 4096 && IsPage(text)) {
      ++counters.pages;
    } else if (text.find(R"("type":"batch")") != std::string_view::npos) {
      // Every event's row carries its send time as "ts" (no other key is
      // called that): a scan finds them. Parsing each batch as a whole made
      // the clients, not the server, the limit at 100 subscribers.
      int64_t now = NowNs();
      int64_t events = 0;
      constexpr std::string_view kStamp = R"("ts":)";
      for (size_t at = text.find(kStamp); at != std::string_view::npos; at = text.find(kStamp, at)) {
        at += kStamp.size();
        int64_t sent = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') sent = sent * 10 + (text[at++] - '0');
        latencies.push_back(now - sent);
        ++events;
      }
      counters.events += events;
    } else if (text.find("bench_ack") != std::string_view::npos) {
      ++counters.acks;
    } else if (text.find("heartbeat") != std::string_view::npos) {
      ++counters.heartbeats;
    } else if (text.find("bench_events_done") != std::string_view::npos) {
      counters.events_done = boost::json::parse(text).at("payload").to_number<int64_t>();
    }
  }

  void Send(std::string text) {
    asio::post(ws.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->outbox.push_back(std::move(text));
      if (self->outbox.size() == 1) self->WriteNext();
    });
  }

  void WriteNext() {
    ws.async_write(asio::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->outbox.pop_front();
      if (!ec && !self->outbox.empty()) self->WriteNext();
    });
  }

  void Close() {
    asio::post(ws.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws).socket().close(ignored);
    });
  }

  bws::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  Fleet::Counters& counters;
  bool compression;
  std::deque<std::string> outbox;
  std::vector<int64_t> latencies;  // touched on the strand only, read once idle
};

struct Fleet::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Client>> clients;
  int port;
  bool compression;
};

Fleet::Fleet(int port, bool compression, int threads) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->compression = compression;
  impl_->work.emplace(impl_->ioc.get_executor());
  for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

Fleet::~Fleet() {
  Close();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

size_t Fleet::size() const { return impl_->clients.size(); }

bool Fleet::Grow(int n, bool subscribe) {
  std::atomic<int> connected{0}, failed{0};
  std::atomic<int> started{0};
  const int in_flight = 200;
  std::vector<std::shared_ptr<Client>> fresh;
  for (int i = 0; i < n; ++i) fresh.push_back(std::make_shared<Client>(impl_->ioc, counters_, impl_->compression));
  // Connects in waves, at most `in_flight` handshakes at a time.
  std::function<void()> next = [&] {
    int i = started++;
    if (i >= n) return;
    fresh[i]->Connect(impl_->port, [&](bool ok) {
      (ok ? connected : failed)++;
      next();
    });
  };
  for (int i = 0; i < std::min(n, in_flight); ++i) asio::post(impl_->ioc, next);
  WaitUntil([&] { return connected + failed == n; }, std::chrono::seconds(120));
  int64_t acks_before = counters_.acks;
  for (auto& c : fresh) {
    if (subscribe) c->Send(R"({"type":"subscribe","payload":{"topic":"bench"}})");
    c->Send(R"({"type":"bench_sync"})");
    impl_->clients.push_back(c);
  }
  bool acked = WaitUntil([&] { return counters_.acks - acks_before >= n; }, std::chrono::seconds(120));
  return failed == 0 && acked;
}

void Fleet::Control(const std::string& text) { impl_->clients.front()->Send(text); }

void Fleet::All(const std::string& text) {
  for (auto& c : impl_->clients) c->Send(text);
}

std::vector<int64_t> Fleet::TakeLatencies() {
  std::vector<int64_t> all;
  for (auto& c : impl_->clients) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(c->ws.get_executor(), [&] {
      all.insert(all.end(), c->latencies.begin(), c->latencies.end());
      c->latencies.clear();
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }
  return all;
}

void Fleet::Close() {
  for (auto& c : impl_->clients) c->Close();
  impl_->clients.clear();
}

}  // namespace halcyra::bench
