/*
 * Bridges a terminal socket and a container's exec stream in both directions, and runs short
 * probes that collect an exec's output. Client frames arrive through a chain of single reads, are
 * sorted into keystrokes, sizes and ignored text, and go on to the exec; its output is cut into
 * frames for the socket. A byte counter for each direction bounds what is in flight, by holding
 * back the next read or pausing the exec. The pending read, or the write that will resume it, owns
 * the session; exec output and timer callbacks hold it weakly.
 */
#include "api/exec_terminal.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_writer.h"
#include "logger/logger.h"
#include "websocket/core/channel_io.h"

namespace halcyra::api {

namespace json = boost::json;

namespace {

constexpr size_t kOutputFrame = 1024;
// Output written to the exec socket but not yet on the wire: above the high
// mark the exec's output is paused, under the low mark resumed.
constexpr size_t kOutputHigh = 1u << 20;
constexpr size_t kOutputLow = 256u << 10;
// Keystrokes handed to the exec but not yet sent on: above this the socket
// is not read until they are.
constexpr size_t kInputWindow = 1u << 20;

const char* const kPromptLines[] = {"export PS1='$ ' && export PROMPT='$ '\r", "PS1='$ '\r", "clear\r"};

// Truncates, then keeps the low 16 bits: 80.9 gives 80, 65537 gives 1 and -1 gives 65535. The
// negated comparison also sends NaN and infinity to 0.
uint16_t To16Bits(double v) {
  double t = std::trunc(v);
  if (!(std::fabs(t) < 9.2e18)) return 0;  // no defined outcome far out of range
  return static_cast<uint16_t>(static_cast<int64_t>(t));
}

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(ExecSocketPtr socket, const Context& parent, const TerminalOptions& options)
      : socket_(std::move(socket)),
        ctx_(Context::WithCancel(parent)),
        options_(options),
        prompt_timer_(websocket::core::ChannelIo::Current().context()) {}

  // Needs a shared owner already, because weak_from_this is empty in a constructor. Weak captures
  // avoid a cycle: the session owns exec_, which holds these callbacks.
  void Start(std::shared_ptr<kube::ClusterTransport> transport, kube::ExecRequest request) {
    std::weak_ptr<TerminalSession> weak = weak_from_this();
    kube::ExecSession::Callbacks callbacks;
    callbacks.on_open = [weak] {
      if (auto self = weak.lock()) self->Opened();
    };
    callbacks.on_stdout = [weak](std::string_view data) {
      if (auto self = weak.lock()) self->Output(data);
    };
    callbacks.on_stderr = callbacks.on_stdout;
    callbacks.on_done = [weak](const kube::ExecResult& result) {
      if (auto self = weak.lock()) self->StreamEnded(result);
    };
    exec_ = std::make_shared<kube::ExecSession>(websocket::core::ChannelIo::Current().context(),
                                                std::move(transport), std::move(callbacks));
    cancel_exec_ = ctx_.OnDone([exec = exec_] { exec->Close(); });
    exec_->Start(std::move(request));
    SchedulePrompt(0, options_.prompt_delay);
    // Comes last: a frame may arrive on another thread at once, and its handler uses exec_. The
    // pending read also keeps the session alive after the caller lets go of it.
    ReadNext();
  }

 private:
  // --- the stream
  void Opened() {
    open_ = true;
    PassSizes();
  }

  void PassSizes() {
    // Runs from the exec's open callback and from the socket reader. Taking a size and passing it
    // on under one lock keeps the order; a size pushed before the open waits in the queue until
    // Opened sends it.
    std::lock_guard lock(sizes_mu_);
    if (!open_) return;
    while (auto size = sizes_.TryNext()) exec_->Resize(size->width, size->height);
  }

  void Output(std::string_view data) {
    if (ctx_.Done()) return;
    while (!data.empty()) {
      std::string frame(data.substr(0, kOutputFrame));
      data.remove_prefix(frame.size());
      size_t n = frame.size();
      // Counted before sending, since the callback may run first and would take the unsigned
      // counter below zero.
      backlog_.fetch_add(n);
      socket_->SendBinary(std::move(frame), [weak = weak_from_this(), n](const Status& st) {
        auto self = weak.lock();
        if (!self) return;
        if (!st) {
          if (!self->write_failed_.exchange(true)) logger::Logf("Write error: {}", st.error());
        }
        // fetch_sub returns the value before the subtraction, so n is taken off again to get what
        // remains: 263168 less 1024 is 262144, the low mark, and output resumes. Failed frames are
        // subtracted too, or they would count as backlog for good.
        if (self->backlog_.fetch_sub(n) - n <= kOutputLow) self->SetPaused(false);
      });
    }
    if (backlog_.load() > kOutputHigh) SetPaused(true);
  }

  void SetPaused(bool paused) {
    // The lock covers the exec call too, so pauses and resumes reach the exec in the order paused_
    // changes; a repeated request for the same state stops here.
    std::lock_guard lock(pause_mu_);
    if (paused == paused_) return;
    paused_ = paused;
    if (paused) {
      exec_->PauseOutput();
    } else {
      exec_->ResumeOutput();
    }
  }

  void StreamEnded(const kube::ExecResult& result) {
    sizes_.Close();
    if (!result.status) {
      logger::Logf("Exec stream error: {}", result.status.error());
      socket_->SendText(fmt::format("Exec error: {}", result.status.error().message()));
    }
  }

  // --- standard input
  void Keystrokes(std::string bytes) {
    typed_ = true;
    size_t n = bytes.size();
    in_flight_.fetch_add(n);
    // The callback holds the session: a reader waiting for the window is
    // resumed by it.
    exec_->Write(std::move(bytes), [self = shared_from_this(), n](const Status&) {
      // Taken or refused (the stream has ended): either way nothing waits.
      if (self->in_flight_.fetch_sub(n) - n <= kInputWindow && self->read_waits_.exchange(false)) self->ReadNext();
    });
  }

  void SchedulePrompt(size_t line, std::chrono::milliseconds after) {
    // With the default timing the lines fall due at about 500, 550 and 600 ms; index 3 ends the
    // chain.
    if (line >= std::size(kPromptLines)) return;
    prompt_timer_.expires_after(after);
    prompt_timer_.async_wait([weak = weak_from_this(), line](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->ctx_.Done()) return;
      // Once the user has typed, a prompt line could land inside a
      // half-typed command and run something else: leave them out.
      if (self->typed_) return;
      // Written straight to the exec and not through Keystrokes, which would set typed_ and
      // suppress the next line.
      self->exec_->Write(kPromptLines[line]);
      self->SchedulePrompt(line + 1, self->options_.prompt_gap);
    });
  }

  // --- the socket's reader
  void ReadNext() {
    socket_->Read([self = shared_from_this()](Result<ExecSocket::Frame> frame) {
      if (!frame) return self->ReadFailed(frame.error());
      if (frame->text) {
        ClientText what = ReadClientText(frame->data);
        if (what.kind == ClientText::Kind::kResize) {
          self->sizes_.Push(what.size);  // dropped when 10 wait
          self->PassSizes();
        }
        if (what.kind != ClientText::Kind::kKeystrokes) return self->ReadNext();
      }
      if (!frame->data.empty()) self->Keystrokes(std::move(frame->data));
      if (self->in_flight_.load() > kInputWindow) {
        // A 1.5 MiB paste exceeds the window, so reading stops until its write is taken. Either
        // this handler or a write's callback swaps the flag back to false, and the one that does
        // starts the next read; the socket allows one read at a time.
        self->read_waits_ = true;
        // The window may have emptied meanwhile.
        if (self->in_flight_.load() > kInputWindow || !self->read_waits_.exchange(false)) return;
      }
      self->ReadNext();
    });
  }

  void ReadFailed(const Error& err) {
    logger::Logf("Read message error: {}", err);
    // Cancelling runs the hook from Start that closes the exec. No new read is started, so the
    // chain that kept the session alive ends here.
    ctx_.Cancel();
    sizes_.Close();
    socket_->Abort();
  }

  const ExecSocketPtr socket_;
  const Context ctx_;
  const TerminalOptions options_;
  std::shared_ptr<kube::ExecSession> exec_;
  Context::Registration cancel_exec_;
  // Set once in Start, then touched only by its own wait's handlers.
  boost::asio::steady_timer prompt_timer_;

  terminalSizeQueue sizes_;
  std::mutex sizes_mu_;  // passes sizes on in order
  std::atomic<bool> open_{false};
  std::atomic<bool> typed_{false};
  std::atomic<bool> write_failed_{false};
  std::atomic<size_t> backlog_{0};
  std::mutex pause_mu_;
  bool paused_ = false;
  std::atomic<size_t> in_flight_{0};
  std::atomic<bool> read_waits_{false};
};

}  // namespace

ClientText ReadClientText(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // A lone digit such as 7 is valid JSON, so a successful parse does not rule out typing: it
  // returns the default kind, kKeystrokes. An object without numeric "cols" and "rows" stays
  // kIgnored.
  if (ec || !(v.is_object() || v.is_null())) return {};
  ClientText out;
  out.kind = ClientText::Kind::kIgnored;
  if (!v.is_object()) return out;  // null decodes as an empty object
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  const auto* cols = o.if_contains("cols");
  const auto* rows = o.if_contains("rows");
  if (type && type->is_string() && type->get_string() == "resize" && cols && cols->is_number() && rows &&
      rows->is_number()) {
    out.kind = ClientText::Kind::kResize;
    out.size = {To16Bits(cols->to_number<double>()), To16Bits(rows->to_number<double>())};
  }
  return out;
}

void StartTerminalSession(ExecSocketPtr socket, std::shared_ptr<kube::ClusterTransport> transport,
                          kube::ExecRequest request, const Context& parent, const TerminalOptions& options) {
  auto session = std::make_shared<TerminalSession>(std::move(socket), parent, options);
  session->Start(std::move(transport), std::move(request));
}

ProbeOutcome RunExecProbe(const std::shared_ptr<kube::ClusterTransport>& transport, kube::ExecRequest request,
                          const Context& parent, std::chrono::milliseconds timeout) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::optional<Status> done;
  };
  // Shared with the callbacks, as one may still run after a time-out has made this function
  // return.
  auto state = std::make_shared<State>();
  kube::ExecSession::Callbacks callbacks;
  callbacks.on_stdout = [state](std::string_view d) {
    std::lock_guard lock(state->mu);
    state->out.append(d);
  };
  callbacks.on_stderr = [](std::string_view) {};
  callbacks.on_done = [state](const kube::ExecResult& r) {
    {
      std::lock_guard lock(state->mu);
      state->done = r.status;
    }
    state->cv.notify_all();
  };
  Context ctx = Context::WithTimeout(parent, timeout);
  // Taking the mutex for a moment closes the gap between the waiter's test and its sleep; a
  // notification falling in there would be lost.
  auto wake = ctx.OnDone([state] {
    { std::lock_guard lock(state->mu); }
    state->cv.notify_all();
  });
  kube::ExecSession probe(websocket::core::ChannelIo::Current().context(), transport, std::move(callbacks));
  probe.Start(std::move(request));
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done.has_value() || ctx.Done(); });
  // A finished exec wins over a time-out; otherwise the context's error goes back with the output
  // so far.
  if (!state->done) return {Fail(*ctx.Err()), state->out};
  return {*state->done, state->out};
}

}  // namespace halcyra::api
