/*
 * Runs a remote command's streams over one WebSocket as a state machine that goes from new through
 * dialing and open to done. The public methods post their work to the socket's strand, where Begin
 * dials, Opened starts the first read and the first write, and Deliver and Pump keep one read and
 * one write going. Finish is the single way out and reports the result. Impl is held by shared
 * pointers in the pending handlers, so it outlives the ExecSession until they have run. Start has
 * to come before input is written, as earlier writes are refused.
 */
#include "kube/streams/exec_session.h"

#include <deque>
#include <mutex>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "common/context.h"
#include "common/json_writer.h"
#include "kube/apimachinery/paths.h"
#include "kube/transport/websocket_client.h"

namespace halcyra::kube {
namespace {

namespace json = boost::json;

// Counts payload only; the channel byte is added on top.
constexpr size_t kMaxStdinFrame = 64 << 10;
constexpr char kStdinChannel = 0;
constexpr char kStdoutChannel = 1;
constexpr char kStderrChannel = 2;
constexpr char kStatusChannel = 3;
constexpr char kResizeChannel = 4;
// Cast to char so that it can be a byte of a frame whether char is signed or not.
constexpr char kCloseChannel = static_cast<char>(0xFF);

// The view points into the object and is valid only while that lives. A missing key and a value
// that is no string both read as empty.
std::string_view StringAt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : std::string_view();
}

// The outcome a Status of the status channel stands for, decoded as the
// client library's error decoder does.
ExecResult DecodeStatus(std::string_view text) {
  json::value v;
  std::string parse_error;
  if (!ParseJson(text, v, &parse_error) || !v.is_object()) {
    return {Failf("error stream protocol error: {} in {}", parse_error.empty() ? "not an object" : parse_error, text),
            std::nullopt};
  }
  const auto& status = v.get_object();
  std::string_view outcome = StringAt(status, "status");
  if (outcome == "Success") return {Status{}, 0};
  if (outcome != "Failure") return {Fail("error stream protocol error: unknown error"), std::nullopt};
  std::string_view reason = StringAt(status, "reason");
  std::string message(StringAt(status, "message"));
  if (reason == "NonZeroExitCode") {
    auto details = status.find("details");
    if (details == status.end() || !details->value().is_object()) {
      return {Fail("error stream protocol error: details must be set"), std::nullopt};
    }
    const auto& d = details->value().get_object();
    auto causes = d.find("causes");
    if (causes != d.end() && causes->value().is_array()) {
      for (const auto& c : causes->value().get_array()) {
        // Causes with other reasons are passed over; the first ExitCode cause decides, even if its
        // value turns out invalid.
        if (!c.is_object() || StringAt(c.get_object(), "reason") != "ExitCode") continue;
        std::string_view code_text = StringAt(c.get_object(), "message");
        int code = 0;
        // At most three digits and a value up to 255 are accepted: "137" builds up as 1, 13, 137
        // and passes, while "256" and "-1" are reported as protocol errors.
        bool valid = !code_text.empty() && code_text.size() <= 3;
        for (char ch : code_text) {
          if (ch < '0' || ch > '9') valid = false;
          code = code * 10 + (ch - '0');
        }
        if (!valid || code > 255) {
          return {Failf("error stream protocol error: invalid exit code value \"{}\"", code_text), std::nullopt};
        }
        return {Failf("command terminated with exit code {}", code), code};
      }
    }
    return {Fail("error stream protocol error: no ExitCode cause given"), std::nullopt};
  }
  // Other failures, such as a command that could not start, keep code, reason and message on the
  // error so that callers can test its kind. A code that is absent or not an integer stays 0,
  // which leaves the reason to decide.
  Error e(message);
  int code = 0;
  if (auto c = status.find("code"); c != status.end() && c->value().is_int64()) {
    code = static_cast<int>(c->value().get_int64());
  }
  e.set_status(StatusDetails{code, std::string(reason), message});
  e.set_kind(KindForStatus(reason, code));
  return {Fail(std::move(e)), std::nullopt};
}

}  // namespace

// The state shared by the public object and the pending handlers. Fields below the strand note
// need no lock because the code touching them is posted to or called back on that strand; the
// callbacks and the protocol name have mutexes as other threads reach them.
struct ExecSession::Impl : std::enable_shared_from_this<ExecSession::Impl> {
  std::shared_ptr<ClusterTransport> transport;
  std::shared_ptr<WebSocketClient> ws;
  Callbacks callbacks;
  // Held while a user callback runs; `detached` makes later ones no-ops.
  std::recursive_mutex callback_mu;
  bool detached = false;
  Context ctx = Context::WithCancel(Context::Background());
  mutable std::mutex protocol_mu;
  std::string protocol;

  // Everything below is touched on ws's strand only.
  enum class Phase { kNew, kDialing, kOpen, kDone };
  Phase phase = Phase::kNew;
  ExecRequest request;
  bool v5 = false;
  struct Outgoing {
    bool close_stdin = false;
    std::string frame;
    std::function<void(const Status&)> written;
  };
  std::deque<Outgoing> queue;
  // The item being written. It stays here until the write completes, which keeps its frame alive
  // and marks the socket as busy for Pump.
  std::optional<Outgoing> in_flight;
  bool stdin_closed = false;
  bool socket_closing = false;  // v4: the close that ends stdin was sent
  // The first Status received. It is kept until the socket ends, so output arriving after it is
  // still delivered.
  std::optional<ExecResult> reported;
  bool output_paused = false;
  bool read_deferred = false;  // a read waits for ResumeOutput
  std::optional<std::string> held;  // a message read while paused

  template <typename Fn, typename... Args>
  void Call(const Fn& fn, Args&&... args) {
    std::lock_guard lock(callback_mu);
    if (!detached && fn) fn(std::forward<Args>(args)...);
  }

  void Begin(ExecRequest req) {
    // A session closed before its start is already done, so Begin then does nothing.
    if (phase != Phase::kNew) return;
    request = std::move(req);
    // Cleared before the check for at least one stream, so a tty request that asks for stderr
    // alone is refused.
    if (request.tty) request.stderr_ = false;
    ApiPath where;
    where.version = "v1";
    where.resource = "pods";
    where.namespace_ = request.namespace_;
    where.name = request.pod;
    where.subresource = request.attach ? "attach" : "exec";
    auto path = BuildApiPath(where);
    if (!path) return Finish({Fail(path.error()), std::nullopt});
    if (!request.attach && request.command.empty()) {
      return Finish({Fail("you must specify at least 1 command", ErrorKind::kInvalid), std::nullopt});
    }
    if (!request.stdin_ && !request.stdout_ && !request.stderr_) {
      return Finish({Fail("you must specify at least 1 of stdin, stdout, stderr", ErrorKind::kInvalid), std::nullopt});
    }
    std::vector<std::pair<std::string, std::string>> query;
    if (!request.attach) {
      // One pair per word: {"ls", "-l"} becomes command=ls and command=-l, so a word containing
      // spaces stays a single argument.
      for (const auto& word : request.command) query.emplace_back("command", word);
    }
    if (!request.container.empty()) query.emplace_back("container", request.container);
    if (request.stdin_) query.emplace_back("stdin", "true");
    if (request.stdout_) query.emplace_back("stdout", "true");
    if (request.stderr_) query.emplace_back("stderr", "true");
    if (request.tty) query.emplace_back("tty", "true");
    ClusterDial dial;
    dial.path_and_query = *path + "?" + EncodeQuery(std::move(query));
    dial.subprotocols = {std::string(kExecProtocolV5), std::string(kExecProtocolV4)};
    dial.what.verb = "GET";
    dial.what.resource = "pods";
    dial.what.name = request.pod;
    phase = Phase::kDialing;
    // The handler's shared pointer keeps Impl alive while dialing. Cancelling ctx, as Finish does,
    // is what tells the dial to give up.
    DialCluster(transport, ws, std::move(dial), ctx,
                [self = shared_from_this()](const Status& st) { self->Opened(st); });
  }

  void Opened(const Status& st) {
    // A dial that completes after Close finds the phase done and is ignored.
    if (phase != Phase::kDialing) return;
    if (!st) return Finish({st, std::nullopt});
    const std::string& chosen = ws->subprotocol();
    if (chosen == kExecProtocolV5) {
      v5 = true;
    } else if (chosen != kExecProtocolV4) {
      return Finish({Failf("unable to upgrade streaming request: the server chose the subprotocol \"{}\", not {} or {}",
                           chosen, kExecProtocolV5, kExecProtocolV4),
                     std::nullopt});
    }
    {
      // protocol() reads this from other threads, hence the lock; code on the strand uses v5
      // instead.
      std::lock_guard lock(protocol_mu);
      protocol = chosen;
    }
    phase = Phase::kOpen;
    Call(callbacks.on_open);
    if (phase != Phase::kOpen) return;
    ReadNext();
    // Sends what was queued while dialing, when Pump returned without writing.
    Pump();
  }

  // Must be called only when no read is outstanding. Deliver and ResumeOutput keep to this by
  // either starting the next read or setting read_deferred.
  void ReadNext() {
    ws->Read([self = shared_from_this()](const Status& st, std::string_view message) {
      if (self->phase != Phase::kOpen) return;
      // The close that ends a v4 stdin aborts the read; its completion ends
      // the session.
      if (!st && self->socket_closing && st.error().kind() == ErrorKind::kCanceled) return;
      if (!st) return self->ReadEnded(st);
      if (self->output_paused) {
        // Held until ResumeOutput; nothing more is read meanwhile.
        self->held = std::string(message);
        self->read_deferred = true;
        return;
      }
      self->Deliver(message);
    });
  }

  // Hands one message to the callbacks, then reads the next.
  void Deliver(std::string_view message) {
    // The first byte names the channel and the rest is data: a byte 1 followed by "hi" runs
    // on_stdout with "hi". A message with no data after the channel byte runs no output callback.
    if (!message.empty()) {
      std::string_view data = message.substr(1);
      switch (message[0]) {
        case kStdoutChannel:
          if (!data.empty()) Call(callbacks.on_stdout, data);
          break;
        case kStderrChannel:
          if (!data.empty()) Call(callbacks.on_stderr, data);
          break;
        case kStatusChannel:
          if (!reported) reported = DecodeStatus(data);
          break;
        default:
          break;  // stdin echo, resize or close signals: nothing for a client
      }
    }
    if (phase != Phase::kOpen) return;
    // The pause may have been set since the read began. Here the message is already delivered, so
    // only the next read is put off and held stays empty.
    if (output_paused) {
      read_deferred = true;
      return;
    }
    ReadNext();
  }

  void ReadEnded(const Status& st) {
    // A Status already received outranks the way the socket ended, so a broken connection after
    // the exit code does not hide that code.
    if (reported) return Finish(*reported);
    // A clean close without a Status is a clean end, as the client library
    // reads an empty error stream.
    if (st.error().kind() == ErrorKind::kClosed) return Finish({Status{}, std::nullopt});
    Finish({st, std::nullopt});
  }

  void Enqueue(Outgoing item) {
    queue.push_back(std::move(item));
    Pump();
  }

  // Starts the next write if the socket is open and idle. Both Enqueue and a successful write's
  // completion call it, which keeps frames in queue order with one write at a time.
  void Pump() {
    if (phase != Phase::kOpen || in_flight || queue.empty()) return;
    if (socket_closing) return FailQueued(Error("exec session is closing", ErrorKind::kClosed));
    in_flight = std::move(queue.front());
    queue.pop_front();
    if (in_flight->close_stdin && !v5) {
      // v4 has no way to end stdin alone: the socket goes.
      socket_closing = true;
      in_flight.reset();
      FailQueued(Error("exec session is closing", ErrorKind::kClosed));
      ws->Close([self = shared_from_this()](const Status& st) {
        if (self->phase != Phase::kOpen) return;
        if (self->reported) return self->Finish(*self->reported);
        self->Finish({st, std::nullopt});
      });
      return;
    }
    // The braces build a string of two bytes, 0xFF and 0; parentheses would mean a repeat count
    // and a character.
    if (in_flight->close_stdin) in_flight->frame = std::string{kCloseChannel, kStdinChannel};
    ws->Write(in_flight->frame, [self = shared_from_this()](const Status& st) {
      // Moved out before the callback runs, so the slot is free by then. Finish leaves in_flight
      // alone, so this also works when the write completes after the session is done.
      Outgoing done = std::move(*self->in_flight);
      self->in_flight.reset();
      if (done.written) self->Call(done.written, st);
      if (st) self->Pump();
    });
  }

  void FailQueued(const Error& e) {
    // The queue is emptied into a local first, so a change to it during a callback cannot disturb
    // the loop.
    auto pending = std::move(queue);
    queue.clear();
    for (auto& item : pending) {
      if (item.written) Call(item.written, Status(std::unexpected(e)));
    }
  }

  void Finish(const ExecResult& result) {
    if (phase == Phase::kDone) return;
    // Set before the abort and the cancel, so that read, dial and close handlers completing
    // because of them see the session as done. This also keeps on_done to a single run.
    phase = Phase::kDone;
    ws->Abort();
    ctx.Cancel();
    // Queued writes learn of their failure before on_done runs.
    FailQueued(Error("exec session is closed", ErrorKind::kClosed));
    Call(callbacks.on_done, result);
  }
};

ExecSession::ExecSession(boost::asio::io_context& io, std::shared_ptr<ClusterTransport> transport,
                         Callbacks callbacks)
    : impl_(std::make_shared<Impl>()) {
  impl_->transport = std::move(transport);
  impl_->ws = WebSocketClient::New(io);
  impl_->callbacks = std::move(callbacks);
}

ExecSession::~ExecSession() {
  {
    // Taking the lock waits for a callback running on another thread. Detaching comes before Close
    // so that the Finish it posts cannot call on_done on an owner that is going away.
    std::lock_guard lock(impl_->callback_mu);
    impl_->detached = true;
  }
  Close();
}

void ExecSession::Start(ExecRequest request) {
  // The posted handler holds its own pointer to Impl, so the ExecSession may be destroyed before
  // the handler runs.
  impl_->ws->Post([impl = impl_, request = std::move(request)]() mutable { impl->Begin(std::move(request)); });
}

void ExecSession::Write(std::string bytes, std::function<void(const Status&)> written) {
  impl_->ws->Post([impl = impl_, bytes = std::move(bytes), written = std::move(written)]() mutable {
    auto refuse = [&](std::string_view why) {
      impl->Call(written, Status(Fail(std::string(why), ErrorKind::kClosed)));
    };
    if (impl->phase == Impl::Phase::kNew) return refuse("exec session is not started");
    if (impl->phase == Impl::Phase::kDone) return refuse("exec session is closed");
    if (!impl->request.stdin_) return refuse("stdin was not requested");
    if (impl->stdin_closed) return refuse("write after stdin was closed");
    std::string_view rest = bytes;
    // Runs at least once, so empty input still sends a bare channel byte and gets its callback.
    // 150,000 bytes become parts of 65,536, 65,536 and 18,928.
    do {
      std::string_view part = rest.substr(0, kMaxStdinFrame);
      rest.remove_prefix(part.size());
      Impl::Outgoing item;
      item.frame.reserve(part.size() + 1);
      item.frame.push_back(kStdinChannel);
      item.frame.append(part);
      // Only the last part carries the callback, so success is reported after the whole input has
      // gone out.
      if (rest.empty()) item.written = std::move(written);
      impl->Enqueue(std::move(item));
    } while (!rest.empty());
  });
}

void ExecSession::CloseStdin() {
  impl_->ws->Post([impl = impl_] {
    if (impl->phase == Impl::Phase::kDone || impl->phase == Impl::Phase::kNew || impl->stdin_closed ||
        !impl->request.stdin_) {
      return;
    }
    // Set at once so that later writes are refused, while the close itself waits in the queue
    // behind earlier input.
    impl->stdin_closed = true;
    Impl::Outgoing item;
    item.close_stdin = true;
    impl->Enqueue(std::move(item));
  });
}

void ExecSession::Resize(uint16_t width, uint16_t height) {
  impl_->ws->Post([impl = impl_, width, height] {
    if (impl->phase == Impl::Phase::kDone || impl->phase == Impl::Phase::kNew || !impl->request.tty) return;
    Impl::Outgoing item;
    // fmt prints a char as the character itself, so the frame starts with the byte 4, not the
    // digit. For 80 by 24 the rest is {"Width":80,"Height":24}.
    item.frame = fmt::format("{}{{\"Width\":{},\"Height\":{}}}", kResizeChannel, width, height);
    impl->Enqueue(std::move(item));
  });
}

void ExecSession::Close() {
  // If the session is already done, Finish returns without effect and the earlier result stands.
  impl_->ws->Post([impl = impl_] { impl->Finish({Fail(CanceledError()), std::nullopt}); });
}

void ExecSession::PauseOutput() {
  // A read already under way is not stopped; its message goes to held when it arrives.
  impl_->ws->Post([impl = impl_] { impl->output_paused = true; });
}

void ExecSession::ResumeOutput() {
  impl_->ws->Post([impl = impl_] {
    impl->output_paused = false;
    // Nothing deferred means a read is still outstanding or none has started yet, and starting one
    // here could put two on the socket.
    if (!impl->read_deferred) return;
    impl->read_deferred = false;
    if (impl->phase != Impl::Phase::kOpen) return;
    if (auto message = std::move(impl->held)) {
      // Moving from an optional leaves it engaged, so held is cleared explicitly. Otherwise a
      // later resume would deliver an emptied message instead of reading on.
      impl->held.reset();
      impl->Deliver(*message);
    } else {
      impl->ReadNext();
    }
  });
}

std::string ExecSession::protocol() const {
  std::lock_guard lock(impl_->protocol_mu);
  return impl_->protocol;
}

}  // namespace halcyra::kube
