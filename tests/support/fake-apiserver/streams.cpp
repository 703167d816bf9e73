// Long-lived answers of the fake API server: watches (NDJSON), pod logs,
// exec and attach (WebSocket channel protocol v5/v4), port-forward (the
// older WebSocket protocol) and the service proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/time.h"
#include "discovery.h"
#include "field_selectors.h"
#include "kube/apimachinery/labels.h"
#include "server_internal.h"

namespace halcyra::fake {

namespace json = boost::json;

namespace {

// Longest single wait in the watch, log and attach loops. Waking at least this often lets them
// notice a closed peer, a deleted pod or a stall switch, none of which need come with a new event
// or line.
constexpr auto kPollStep = std::chrono::milliseconds(100);
// A port-forward target's bytes go out in frames of at most this size.
constexpr size_t kPortForwardReadSize = 256 << 10;

// A plain substring test over the whole Accept header, so the rank of the offered media types
// plays no part: "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" counts as a wish
// for a table.
bool WantsTable(const std::string& accept) {
  return accept.find("as=Table") != std::string::npos && accept.find("g=meta.k8s.io") != std::string::npos;
}
// ServeWatch asks this only when no table is wanted, so a header naming both forms gets the table.
bool WantsMeta(const std::string& accept) {
  return accept.find("as=PartialObjectMetadata") != std::string::npos;
}

// The envelope is built by hand so that "type" comes before "object". Serializing escapes line
// breaks inside strings, so the one raw newline is the one at the end, which is what separates
// events in the stream.
std::string EventLine(std::string_view type, const json::value& object) {
  std::string line = R"({"type":)";
  line += json::serialize(json::value(type));
  line += R"(,"object":)";
  line += json::serialize(object);
  line += "}\n";
  return line;
}

// Resolves the container a log/exec request means, as the kubelet does.
ApiResult<std::string> ResolveContainer(const json::object& pod, const std::string& requested) {
  // init_names holds init and ephemeral containers alike: both can be asked for by name, and both
  // are listed after the regular ones in the error text.
  std::vector<std::string> names, init_names;
  // A missing path or a value that is no array adds nothing, so a pod without init containers
  // needs no special case.
  auto collect = [&](const char* path, std::vector<std::string>& out) {
    if (const auto* cs = FindPath(pod, path); cs && cs->is_array()) {
      for (const auto& c : cs->as_array()) {
        if (c.is_object()) out.push_back(GetString(c.as_object(), "name"));
      }
    }
  };
  collect("spec.containers", names);
  collect("spec.initContainers", init_names);
  collect("spec.ephemeralContainers", init_names);
  std::string pod_name = GetString(pod, "metadata.name");
  // With no name given, only the regular containers count: "app" plus an init container "setup"
  // resolves to "app", while "app" and "sidecar" give a 400 that lists both.
  if (requested.empty()) {
    if (names.size() == 1) return names[0];
    std::string msg = fmt::format("a container name must be specified for pod {}, choose one of: [{}]", pod_name,
                                  fmt::join(names, " "));
    if (!init_names.empty()) msg += fmt::format(" or one of the init containers: [{}]", fmt::join(init_names, " "));
    return std::unexpected(BadRequest(msg));
  }
  if (std::find(names.begin(), names.end(), requested) != names.end() ||
      std::find(init_names.begin(), init_names.end(), requested) != init_names.end()) {
    return requested;
  }
  return std::unexpected(BadRequest(fmt::format("container {} is not valid for pod {}", requested, pod_name)));
}

// "/bin/sh" becomes "sh", and a name without a slash comes back unchanged.
std::string Basename(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Shells a Linux machine lacks run as stand-ins: busybox runs its applet
// ("busybox sh -i" is "sh -i"); cmd, powershell and pwsh run the command
// they are given ("cmd /c powershell echo test" is "echo test"), or an
// interactive sh when given none.
std::vector<std::string> StandInCommand(std::vector<std::string> argv) {
  // Reads argv[0], so argv must not be empty. ServeExec keeps to that: it refuses an empty command
  // and strips a rewrite prefix only when something follows it.
  std::string prog = Basename(argv[0]);
  if (prog == "busybox") {
    argv.erase(argv.begin());
    if (argv.empty()) argv = {"sh"};
    return argv;
  }
  if (prog != "cmd" && prog != "cmd.exe" && prog != "powershell" && prog != "powershell.exe" && prog != "pwsh") {
    return argv;
  }
  bool cmd = prog.starts_with("cmd");
  argv.erase(argv.begin());
  // The order of these two steps matters: "/c" has to go first so that a following "powershell"
  // becomes argv[0]. {"cmd","/c","powershell","echo","test"} shrinks from the front to
  // {"echo","test"}.
  if (cmd && !argv.empty() && (argv[0] == "/c" || argv[0] == "/C")) argv.erase(argv.begin());
  if (cmd && !argv.empty() && (argv[0] == "powershell" || argv[0] == "pwsh")) argv.erase(argv.begin());
  if (argv.empty()) argv = {"sh", "-i"};
  return argv;
}

// Expects a base name, not a path. ServeExec checks these names against the container's list of
// shells; other commands go straight to StartChild and fail there if they don't exist.
bool IsShellName(const std::string& name) {
  static const std::set<std::string> kShells = {"sh",   "bash",       "ash",           "dash", "zsh",
                                                "ksh",  "fish",       "csh",           "tcsh", "pwsh",
                                                "powershell", "powershell.exe", "cmd", "cmd.exe", "busybox"};
  return kShells.contains(name);
}

// Picks the subprotocol from a Sec-WebSocket-Protocol offer.
std::string PickProtocol(const std::string& offer, const std::vector<std::string>& supported) {
  std::vector<std::string> offered;
  std::string_view rest = offer;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string one(rest.substr(0, comma));
    // For an entry of spaces alone find_first_not_of gives npos, so erase empties the string and
    // the entry is skipped below.
    one.erase(0, one.find_first_not_of(' '));
    while (!one.empty() && one.back() == ' ') one.pop_back();
    if (!one.empty()) offered.push_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The server's order decides, not the client's: an offer of "v4.channel.k8s.io,
  // v5.channel.k8s.io" gives v5 when v5 stands first in `supported`. An empty result means nothing
  // matched.
  for (const auto& s : supported) {
    if (std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
  }
  return "";
}

// Once this answer is written the connection speaks WebSocket, so callers must send every HTTP
// error before it. The protocol header is left out for an empty `protocol`, which port-forward
// allows.
bool AcceptWebSocket(Connection& conn, const HttpRequest& req, const std::string& protocol) {
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  resp += fmt::format("Sec-WebSocket-Accept: {}\r\n", WebSocketAccept(req.Header("sec-websocket-key")));
  if (!protocol.empty()) resp += fmt::format("Sec-WebSocket-Protocol: {}\r\n", protocol);
  resp += "\r\n";
  return conn.WriteRaw(resp);
}

// Text for the status channel. The exit code appears in the message and, for clients that read it
// as data, as the "ExitCode" cause: code 3 gives {"reason":"ExitCode","message":"3"}.
std::string ExitStatusJson(int exit_code, const std::vector<std::string>& argv) {
  if (exit_code == 0) return R"({"metadata":{},"status":"Success"})";
  json::object s{{"metadata", json::object()},
                 {"status", "Failure"},
                 {"message", fmt::format("command terminated with non-zero exit code: error executing command [{}], "
                                         "exit code {}",
                                         fmt::join(argv, " "), exit_code)},
                 {"reason", "NonZeroExitCode"},
                 {"details", json::object{{"causes", json::array{json::object{{"reason", "ExitCode"},
                                                                            {"message", std::to_string(exit_code)}}}}}}};
  return json::serialize(s);
}

// For a command that never ran, so there is no "ExitCode" cause. The first eight characters of a
// fresh uid serve as the exec id in the text, which therefore differs from call to call.
std::string StartFailureJson(const std::string& what) {
  std::string cause = fmt::format(
      "error executing command in container: failed to exec in container: failed to start exec \"{}\": OCI runtime "
      "exec failed: exec failed: unable to start container process: {}: unknown",
      NewUid().substr(0, 8), what);
  json::object s{{"metadata", json::object()},
                 {"status", "Failure"},
                 {"message", "Internal error occurred: " + cause},
                 {"reason", "InternalError"},
                 {"details", json::object{{"causes", json::array{json::object{{"message", cause}}}}}},
                 {"code", 500}};
  return json::serialize(s);
}

// Loops because a pipe or socket may take just part of the data. A failure other than an interrupt
// drops the rest without telling the caller.
void WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One request over TLS to `fd` and everything the peer sends until it
// closes; the peer's certificate is not verified, as the API server's proxy
// does not verify the pods it proxies to. Empty when the handshake fails.
std::optional<std::string> ExchangeTls(int fd, std::string_view request) {
  // A peer that never speaks TLS fails the handshake instead of hanging.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return std::nullopt;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  std::optional<std::string> out;
  // `out` is filled only after the handshake succeeds. The caller can thus tell nullopt (handshake
  // failed) from an empty string (connected, but the peer sent nothing).
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    out.emplace();
    while (!request.empty()) {
      int n = SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      if (n <= 0) break;
      request.remove_prefix(static_cast<size_t>(n));
    }
    char buf[65536];
    while (true) {
      int n = SSL_read(ssl, buf, sizeof buf);
      // A closed session, an expired receive limit and a read error all end the loop the same way;
      // what came before is still returned.
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  SSL_CTX_free(ctx);
  // OpenSSL keeps its error queue per thread. Entries left here could mislead the next TLS call
  // made on this thread.
  ERR_clear_error();
  return out;
}

// Takes "host:port" with an IPv4 address or "localhost"; other host names fail in inet_pton
// because nothing is resolved. Returns a connected socket that the caller must close, or -1.
int ConnectTcp(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  int port = std::atoi(target.c_str() + colon + 1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Loopback targets only: the fake never dials out of the machine.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Forwarded bytes are often small keystrokes or requests; without this they could wait for the
  // acknowledgement of earlier ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Watch

void FakeApiServer::Impl::ServeWatch(Connection& conn, HttpRequest& req, const ResourceType& t, const ApiPath& p,
                                     bool stall_stream) {
  // Everything that can be refused is checked before BeginChunked. After that the status line is
  // out, and a failure can be told only as an ERROR event in the stream.
  auto labels = kube::LabelSelector::Parse(req.Query("labelSelector"));
  if (!labels) return ReplyError(conn, BadRequest(labels.error().message()));
  std::string err;
  auto fields = FieldSelector::Parse(req.Query("fieldSelector"), t.kind, t.custom, &err);
  if (!fields) return ReplyError(conn, BadRequest(err));
  std::string accept = req.Header("accept");
  bool table = WantsTable(accept);
  bool meta = !table && WantsMeta(accept);
  bool bookmarks = req.Query("allowWatchBookmarks") == "true";
  bool initial_events = req.Query("sendInitialEvents") == "true";
  std::string rv_text = req.Query("resourceVersion");
  auto timeout = opts.default_watch_timeout;
  if (req.HasQuery("timeoutSeconds")) timeout = std::chrono::seconds(std::atoll(req.Query("timeoutSeconds").c_str()));
  // Both counters are read before the snapshot is taken, so a drop or an expiry ordered while the
  // initial events are still being written ends this watch as well.
  uint64_t drop_gen = drop_generation;
  uint64_t expire_gen = expire_generation;
  const std::string key = t.Key();

  // Applied to initial and live events alike. An object without labels, or whose labels are no
  // JSON object, is passed to the selector as a null pointer.
  auto matches = [&](const json::object& obj) {
    if (t.namespaced && !p.namespace_.empty() && GetString(obj, "metadata.namespace") != p.namespace_) return false;
    const json::value* l = FindPath(obj, "metadata.labels");
    if (!labels->Matches(l ? l->if_object() : nullptr)) return false;
    return fields->Matches(obj);
  };
  // Works on a copy, since the stored object is shared and const. The kind and apiVersion are set
  // anew because buckets are keyed by group and resource without the version: the watched version
  // has to be filled in here.
  auto render = [&](const json::object& stored) -> json::value {
    json::object obj = stored;
    obj["apiVersion"] = t.GroupVersion();
    obj["kind"] = t.kind;
    if (table) {
      return ToTable(t, {obj}, req.Query("includeObject"),
                     json::object{{"resourceVersion", GetString(obj, "metadata.resourceVersion")}});
    }
    if (meta) return ToPartialObjectMetadata(obj);
    return obj;
  };
  // A bookmark carries no object data, just the version a client may resume from. The annotation
  // marks the end of the initial events, so the client knows its first list is complete.
  auto bookmark = [&](uint64_t rv, bool initial_end) {
    json::object m{{"resourceVersion", std::to_string(rv)}};
    if (initial_end) m["annotations"] = json::object{{"k8s.io/initial-events-end", "true"}};
    return EventLine("BOOKMARK", json::object{{"kind", t.kind}, {"apiVersion", t.GroupVersion()}, {"metadata", m}});
  };

  uint64_t cursor = 0;
  std::vector<WatchEvent> initial;
  // Without a version, or with "0", the watch starts with the current objects as ADDED events and
  // goes on from the snapshot's version. With a number it replays the changes after that number.
  if (rv_text.empty() || rv_text == "0") {
    initial = store.Snapshot(key, t.namespaced ? p.namespace_ : "", &cursor);
  } else {
    // stoull throws both for text that doesn't begin with a number and for a number too large for
    // 64 bits; each gets the 400.
    try {
      cursor = std::stoull(rv_text);
    } catch (...) {
      return ReplyError(conn, BadRequest(InvalidResourceVersionText(rv_text)));
    }
    uint64_t compacted = store.CompactedRV();
    // The compacted version itself is still valid, because a watch needs only events after its
    // cursor. With history compacted at 1200, a start at 1199 is too old and one at 1200 is
    // served.
    if (cursor < compacted) {
      // Events have no watch cache in the real server: etcd's own answer.
      ApiError gone = t.kind == "Event" ? Gone("The resourceVersion for the provided watch is too old.")
                                        : Gone(fmt::format("too old resource version: {} ({})", cursor, compacted));
      // Clients have to cope with both forms of "too old": a plain 410 answer, or a 200 stream
      // whose first event is an ERROR holding the same status.
      if (!opts.gone_as_event) return ReplyError(conn, gone);
      conn.BeginChunked(200, "application/json");
      conn.WriteChunk(EventLine("ERROR", gone.ToStatus()));
      conn.EndChunked();
      return;
    }
    // The client gave a version but also wants the current state. The cursor moves up to the
    // snapshot's version, or changes already contained in the snapshot would be sent a second
    // time.
    if (initial_events) {
      uint64_t snap_rv = 0;
      initial = store.Snapshot(key, t.namespaced ? p.namespace_ : "", &snap_rv);
      cursor = snap_rv;
    }
  }
  // Every form of event goes out as plain application/json, as the real
  // server labels them.
  if (!conn.BeginChunked(200, "application/json")) return;
  // The guard below takes the count back on every way out of the function, including the returns
  // after a failed write.
  ++watches_open;
  struct Closer {
    std::atomic<uint64_t>& n;
    ~Closer() { --n; }
  } closer{watches_open};

  // The timeout starts after the headers, and the initial events count against it. With
  // timeoutSeconds=0 they are still sent, and then the loop ends the stream.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& ev : initial) {
    if (!matches(*ev.object)) continue;
    if (!conn.WriteChunk(EventLine("ADDED", render(*ev.object)))) return;
  }
  // Has to follow the last ADDED event, since it tells the client that no more initial objects
  // will come.
  if (initial_events && bookmarks) {
    if (!conn.WriteChunk(bookmark(cursor, true))) return;
  }
  // The next bookmark: after the interval, or just before the end if that
  // comes first; none once that moment has passed.
  auto next_bookmark_after = [&](std::chrono::steady_clock::time_point now) {
    // With an interval of 60 s, a timeout of 90 s and 2 s before the end, bookmarks fall at 60 s
    // and at 88 s, the smaller of 120 and 88. Just after 88 s the result lies in the past, so
    // there are no more.
    auto at = std::min(now + opts.bookmark_interval, deadline - opts.bookmark_before_end);
    return at < now ? std::optional<std::chrono::steady_clock::time_point>() : at;
  };
  auto next_bookmark = next_bookmark_after(std::chrono::steady_clock::now());
  // Handed to WaitEvents so that a drop or an expiry cuts the wait short instead of being seen at
  // the next poll step.
  auto wake = [&] { return StreamDropped(drop_gen) || expire_generation != expire_gen; };
  while (true) {
    // The ways to end differ for the client: a drop closes the connection without the final chunk,
    // like a network failure, while the deadline below ends the chunked body properly.
    if (StreamDropped(drop_gen)) {
      conn.Close();
      return;
    }
    // The cursor may still be in the history; the error is sent all the same, which makes the
    // client list again.
    if (expire_generation != expire_gen) {
      ApiError gone = Gone(fmt::format("too old resource version: {} ({})", cursor, store.CurrentRV()));
      conn.WriteChunk(EventLine("ERROR", gone.ToStatus()));
      conn.EndChunked();
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      conn.EndChunked();
      return;
    }
    if (conn.PeerClosed()) return;
    // The cursor stays where it is, so held-back events remain in the store's history and go out
    // after the stall. Drop, expiry, deadline and a closed peer are checked above and still work.
    if (stalled || stall_stream) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The wait ends at whichever comes first: deadline, poll step or next bookmark. Without a
    // pending bookmark the deadline stands in for it, so the minimum is unchanged.
    auto until = std::min({deadline, now + kPollStep, bookmarks && next_bookmark ? *next_bookmark : deadline});
    uint64_t next = cursor;
    auto events = store.WaitEvents(key, cursor, &next, until, wake);
    // Reached when the history was compacted past the cursor while the watch was open; the 410
    // then travels as an event.
    if (!events) {
      conn.WriteChunk(EventLine("ERROR", events.error().ToStatus()));
      conn.EndChunked();
      return;
    }
    for (const auto& ev : *events) {
      if (!matches(*ev.object)) continue;
      if (!conn.WriteChunk(EventLine(ev.type, render(*ev.object)))) return;
    }
    // Advances even when the filters held back every event. A quiet, narrowly filtered watch thus
    // stays clear of compaction, and its bookmarks still move forward.
    cursor = next;
    // Comes after the events were written, so a bookmark never names a version whose matching
    // changes the client hasn't been sent.
    if (bookmarks && next_bookmark && std::chrono::steady_clock::now() >= *next_bookmark) {
      if (!conn.WriteChunk(bookmark(cursor, false))) return;
      next_bookmark = next_bookmark_after(std::chrono::steady_clock::now());
    }
  }
}

// ---------------------------------------------------------------------------
// Logs

void FakeApiServer::Impl::ServeLogs(Connection& conn, HttpRequest& req, const ResourceType& t, const ApiPath& p,
                                    bool stall_stream) {
  auto pod = store.Get(t, p.namespace_, p.name);
  if (!pod) return ReplyError(conn, pod.error());
  auto container = ResolveContainer(*pod, req.Query("container"));
  if (!container) return ReplyError(conn, container.error());
  std::string key = LogKey(p.namespace_, p.name, *container);
  bool follow = req.Query("follow") == "true";
  bool previous = req.Query("previous") == "true";
  bool timestamps = req.Query("timestamps") == "true";
  std::optional<int64_t> tail;
  if (req.HasQuery("tailLines")) tail = std::atoll(req.Query("tailLines").c_str());
  std::optional<int64_t> limit_bytes;
  if (req.HasQuery("limitBytes")) limit_bytes = std::atoll(req.Query("limitBytes").c_str());
  std::optional<Time> since;
  // sinceTime wins when both are given. sinceSeconds is turned into a moment once, at the start of
  // the request.
  if (req.HasQuery("sinceTime")) {
    since = Time::ParseRFC3339(req.Query("sinceTime"));
    if (!since) return ReplyError(conn, BadRequest(fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", req.Query("sinceTime"))));
  } else if (req.HasQuery("sinceSeconds")) {
    since = Time::NowUTC().Add(-std::chrono::seconds(std::atoll(req.Query("sinceSeconds").c_str())));
  }
  // Remembered so that following ends when a pod of the same name but another uid takes this one's
  // place.
  std::string pod_uid = GetString(*pod, "metadata.uid");

  std::vector<ContainerLog::Line> lines;
  // Index of the first log line not yet taken. It is set under the same lock as the copy, so lines
  // added while the copy is being sent are picked up by the follow loop.
  size_t sent_upto = 0;
  {
    std::lock_guard lock(mu);
    // Creates an empty log for a container that has none yet, so such a request gets an empty 200
    // instead of an error.
    auto& log = logs[key];
    if (previous) {
      if (!log.previous) {
        return ReplyError(conn, BadRequest(fmt::format("previous terminated container \"{}\" in pod \"{}\" not found",
                                                       *container, p.name)));
      }
      // The previous log is one text without times, so every line is stamped with the present. A
      // final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines.
      std::string_view rest = *log.previous;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        lines.push_back({Time::NowUTC().FormatRFC3339Nano(), std::string(rest.substr(0, nl))});
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      // A terminated container writes nothing more, so there is nothing to follow.
      follow = false;
    } else {
      lines = log.lines;
      sent_upto = log.lines.size();
    }
  }
  std::vector<ContainerLog::Line> selected;
  for (auto& l : lines) {
    if (since) {
      // A line whose time can't be parsed is kept.
      auto lt = Time::ParseRFC3339(l.time);
      if (lt && *lt < *since) continue;
    }
    selected.push_back(std::move(l));
  }
  // Counts from the lines left after the since filter: with ten of them and tailLines=3 the first
  // seven go. Zero removes them all, while a negative value is ignored.
  if (tail && *tail >= 0 && static_cast<size_t>(*tail) < selected.size()) {
    selected.erase(selected.begin(), selected.end() - *tail);
  }
  int64_t budget = limit_bytes.value_or(-1);
  auto format = [&](const ContainerLog::Line& l) {
    return timestamps ? fmt::format("{} {}\n", l.time, l.text) : l.text + "\n";
  };
  // The budget counts bytes as sent, with timestamps and newlines; a negative one means no limit.
  // With limitBytes=5, "abc\n" leaves 1, "def\n" is cut to "d", and the next call returns false.
  // False also means the write failed, and callers end the stream either way.
  auto emit = [&](std::string text) -> bool {
    if (budget >= 0) {
      if (budget == 0) return false;
      if (static_cast<int64_t>(text.size()) > budget) text.resize(static_cast<size_t>(budget));
      budget -= static_cast<int64_t>(text.size());
    }
    return conn.WriteChunk(text);
  };
  uint64_t drop_gen = drop_generation;
  if (!conn.BeginChunked(200, "text/plain")) return;
  for (const auto& l : selected) {
    if (!emit(format(l))) return conn.EndChunked(), void();
  }
  if (!follow) {
    conn.EndChunked();
    return;
  }
  while (true) {
    if (StreamDropped(drop_gen)) {
      conn.Close();
      return;
    }
    if (conn.PeerClosed()) return;
    std::vector<ContainerLog::Line> fresh;
    {
      std::unique_lock lock(mu);
      // The time limit matters as much as the condition: without it a silent container would keep
      // the loop from noticing a closed client or a deleted pod.
      log_cv.wait_for(lock, kPollStep, [&] {
        return StreamDropped(drop_gen) || (!stalled && !stall_stream && logs[key].lines.size() > sent_upto);
      });
      if (!stalled && !stall_stream) {
        auto& all = logs[key].lines;
        // If the log has become shorter than what was sent, the minimum keeps the range valid:
        // nothing is copied, and following goes on from the new end.
        fresh.assign(all.begin() + static_cast<long>(std::min(sent_upto, all.size())), all.end());
        sent_upto = all.size();
      }
    }
    for (const auto& l : fresh) {
      if (!emit(format(l))) return conn.EndChunked(), void();
    }
    // The container is gone when its pod is.
    auto now_pod = store.Get(t, p.namespace_, p.name);
    // Checked after the fresh lines went out, so what the pod logged up to the last look reaches
    // the client before the stream ends.
    if (!now_pod || GetString(*now_pod, "metadata.uid") != pod_uid) {
      conn.EndChunked();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Exec and attach

namespace {

// A pid of -1 means the command didn't start. With a terminal, `in`, `out` and `pty` are one and
// the same descriptor, which must be closed just once.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin (or the pty master)
  int out = -1;  // its stdout (or the pty master)
  int err = -1;  // its stderr
  int pty = -1;
};

// Starts `argv` with pipes or a pty. Returns the errno of a failed exec in
// `*exec_errno` (0 when it started).
Child StartChild(const std::vector<std::string>& argv, bool want_in, bool want_out, bool want_err, bool tty,
                 const std::string& cwd, const std::vector<std::string>& env, int* exec_errno) {
  Child c;
  *exec_errno = 0;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2];
  int master = -1, slave = -1;
  // Tells a failed exec from a successful one. Its write end closes by itself when exec succeeds,
  // so the parent reads end of file; when exec fails, the child writes its errno there first.
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    *exec_errno = errno;
    return c;
  }
  if (tty) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      *exec_errno = errno;
      return c;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
  } else {
    // Close-on-exec keeps these ends out of commands started at the same time by other requests.
    // An inherited write end would hold off the end of file this session waits for.
    if (want_in) pipe2(in_pipe, O_CLOEXEC);
    if (want_out) pipe2(out_pipe, O_CLOEXEC);
    if (want_err) pipe2(err_pipe, O_CLOEXEC);
  }
  // The pointer arrays are built before the fork because the child of a threaded process mustn't
  // allocate: another thread may have held the heap's lock at that moment. They point into argv
  // and env, which outlive the call.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    setsid();
    if (tty) {
      // Makes the pty the controlling terminal, so that Ctrl-C becomes a signal. This works only
      // for a session leader, hence the setsid before it, which also creates the process group
      // that ServeExec signals.
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
    } else {
      // Streams the client didn't ask for go to /dev/null. The copies made by dup2 don't inherit
      // close-on-exec, so descriptors 0 to 2 survive the exec.
      dup2(want_in ? in_pipe[0] : devnull, 0);
      dup2(want_out ? out_pipe[1] : devnull, 1);
      dup2(want_err ? err_pipe[1] : devnull, 2);
    }
    if (chdir(cwd.c_str()) != 0) {
      // The work folder is gone: run where we are.
    }
    // Nothing of this process (in tests: every socket of the process under
    // test) may stay open in the command: it would keep those connections up.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback for kernels without this close_range flag. Descriptors are marked, not closed,
      // because the status pipe must still work if the exec fails.
      for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Ignored signals and the signal mask pass through exec, so a command would otherwise start
    // with whatever this process or thread had set. The calls for SIGKILL and SIGSTOP fail without
    // effect.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(cargv[0], cargv.data(), cenv.data());
    int e = errno;
    ssize_t ignored = write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    // Not exit(): that would run the parent's exit handlers and flush its copied output buffers a
    // second time.
    _exit(127);
  }
  ::close(devnull);
  ::close(status_pipe[1]);
  // The parent has to give up the child's ends. While it held a write end itself, reading the
  // command's output would never reach the end.
  if (slave >= 0) ::close(slave);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (pid < 0) {
    *exec_errno = errno;
    ::close(status_pipe[0]);
    return c;
  }
  int e = 0;
  // Blocks until the child has either become the command or failed, so the caller gets a definite
  // answer.
  ssize_t n = ::read(status_pipe[0], &e, sizeof e);
  ::close(status_pipe[0]);
  if (n == sizeof e) {
    *exec_errno = e;
    // Collects the child that failed to exec, which would otherwise remain as a zombie.
    waitpid(pid, nullptr, 0);
    if (master >= 0) ::close(master);
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return c;
  }
  c.pid = pid;
  if (tty) {
    c.pty = master;
    c.in = master;
    c.out = master;
  } else {
    c.in = in_pipe[1];
    c.out = out_pipe[0];
    c.err = err_pipe[0];
  }
  return c;
}

}  // namespace

void FakeApiServer::Impl::ServeExec(Connection& conn, HttpRequest& req, const ApiPath& p, bool attach) {
  auto type = store.Find("", "v1", "pods");
  auto pod = store.Get(*type, p.namespace_, p.name);
  if (!pod) return ReplyError(conn, pod.error());
  auto container = ResolveContainer(*pod, req.Query("container"));
  if (!container) return ReplyError(conn, container.error());
  std::vector<std::string> argv = req.QueryAll("command");
  if (!attach && argv.empty()) return ReplyError(conn, BadRequest("you must specify at least 1 command"));
  bool want_in = req.Query("stdin") == "true" || req.Query("stdin") == "1";
  bool want_out = req.Query("stdout") == "true" || req.Query("stdout") == "1";
  bool want_err = req.Query("stderr") == "true" || req.Query("stderr") == "1";
  bool tty = req.Query("tty") == "true" || req.Query("tty") == "1";
  if (!want_in && !want_out && !want_err) {
    return ReplyError(conn, BadRequest("you must specify at least 1 of stdin, stdout, stderr"));
  }
  if (tty && want_err) want_err = false;  // a terminal merges stderr into stdout
  std::vector<std::string> supported = {"v5.channel.k8s.io", "v4.channel.k8s.io", "v3.channel.k8s.io",
                                        "v2.channel.k8s.io", "channel.k8s.io"};
  // Relies on v5 being the first entry of the list.
  if (!opts.exec_v5) supported.erase(supported.begin());
  std::string protocol = PickProtocol(req.Header("sec-websocket-protocol"), supported);
  if (protocol.empty()) {
    return ReplyError(conn, BadRequest("unable to upgrade: no supported WebSocket subprotocol offered"));
  }
  bool v5 = protocol == "v5.channel.k8s.io";
  std::string log_key = LogKey(p.namespace_, p.name, *container);
  // Attach shows what the log gains from the request on: counted before the
  // upgrade is answered, so nothing written after the client saw the answer
  // is missed.
  size_t sent = 0;
  if (attach) {
    std::lock_guard lock(mu);
    sent = logs[log_key].lines.size();
  }
  if (!AcceptWebSocket(conn, req, protocol)) return;
  // Frames the client sent right behind its request may already sit in the connection's buffer;
  // they are handed over so that none are lost.
  WebSocket ws(conn.fd(), conn.TakeBuffered());
  uint64_t drop_gen = drop_generation;

  if (attach) {
    // The container's main process echoes its input into its log.
    std::atomic<bool> done{false};
    // This thread sends new log lines to the client while the request's own thread reads the
    // input. The two meet in the log: input is added there and comes back from there.
    std::thread out([&] {
      while (!done && !StreamDropped(drop_gen)) {
        std::vector<ContainerLog::Line> fresh;
        {
          std::unique_lock lock(mu);
          log_cv.wait_for(lock, kPollStep, [&] { return done || logs[log_key].lines.size() > sent; });
          auto& all = logs[log_key].lines;
          fresh.assign(all.begin() + static_cast<long>(std::min(sent, all.size())), all.end());
          sent = all.size();
        }
        for (const auto& l : fresh) {
          if (want_out && !ws.WriteBinary(std::string(1, '\x01') + l.text + "\n")) done = true;
        }
      }
      // The other thread is blocked in ws.Read; shutting the socket down is what wakes it.
      if (StreamDropped(drop_gen)) ::shutdown(conn.fd(), SHUT_RDWR);
    });
    std::string msg;
    while (ws.Read(msg)) {
      if (msg.empty()) continue;
      // Channel 0 is stdin. Its text isn't echoed directly but stored as log lines, so log
      // followers and other attached clients see it too.
      if (msg[0] == 0 && want_in) AddLogLines(log_key, msg.substr(1));
    }
    done = true;
    {
      // Notifying under the lock closes a gap: the sender is either before its check and sees
      // `done`, or already waiting and gets the wake-up.
      std::lock_guard lock(mu);
      log_cv.notify_all();
    }
    out.join();
    conn.Close();
    return;
  }

  // Channel 3 carries the final status. It has to be the last message, since the close frame
  // follows it.
  auto send_status = [&](const std::string& json_status) {
    ws.WriteBinary(std::string(1, '\x03') + json_status);
    ws.Close(1000);
  };
  // A command that starts with a rewritten prefix ("chroot /host": the
  // node's root is the scratch folder) runs without it.
  {
    std::lock_guard lock(mu);
    for (const auto& prefix : command_rewrites) {
      // The command must be longer than the prefix, so argv can't become empty: with the prefix
      // "chroot /host", "chroot /host ls" runs as "ls", but "chroot /host" alone stays. Just the
      // first matching prefix is removed.
      if (!prefix.empty() && argv.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin())) {
        argv.erase(argv.begin(), argv.begin() + static_cast<long>(prefix.size()));
        break;
      }
    }
  }
  // The container's shells: a missing one fails as the runtime reports it.
  std::string prog = Basename(argv[0]);
  if (IsShellName(prog)) {
    std::vector<std::string> have{"sh", "bash"};
    {
      std::lock_guard lock(mu);
      // An entry replaces the default pair instead of adding to it, so a container with an empty
      // list has no shell at all.
      if (auto it = shells.find(log_key); it != shells.end()) have = it->second;
    }
    // Both sides are compared by base name, so a request for "/bin/sh" matches an entry "sh". The
    // connection is already upgraded, which is why a miss is reported through the status channel.
    if (std::none_of(have.begin(), have.end(), [&](const std::string& s) { return Basename(s) == prog; })) {
      send_status(StartFailureJson(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0])));
      conn.Close();
      return;
    }
    argv = StandInCommand(std::move(argv));
  }
  std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  {
    std::lock_guard lock(mu);
    if (auto it = exec_paths.find(log_key); it != exec_paths.end()) path = it->second;
  }
  // This is the command's whole environment; no variable of this process is passed on.
  std::vector<std::string> env = {"PATH=" + path, "HOME=" + workdir, "HOSTNAME=" + p.name, "KUBERNETES_SERVICE_HOST=10.96.0.1",
                                  "KUBERNETES_SERVICE_PORT=443"};
  if (tty) env.push_back("TERM=xterm");
  int exec_errno = 0;
  Child child = StartChild(argv, want_in, want_out, want_err, tty, workdir, env, &exec_errno);
  if (child.pid < 0) {
    std::string what = exec_errno == ENOENT
                           ? fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0])
                           : fmt::format("exec: \"{}\": {}", argv[0], std::strerror(exec_errno));
    send_status(StartFailureJson(what));
    conn.Close();
    return;
  }

  std::atomic<bool> reader_done{false};
  std::mutex child_mu;
  bool reaped = false;
  // The negative pid addresses the whole process group, so programs started by a shell get the
  // signal too. After the child is reaped its pid may belong to someone else, hence the flag.
  auto signal_child = [&](int sig) {
    std::lock_guard lock(child_mu);
    if (!reaped) kill(-child.pid, sig);
  };
  // A kubelet ends a pod's exec streams when the pod goes away.
  const std::string pod_uid = GetString(*pod, "metadata.uid");
  std::atomic<bool> pod_gone{false};
  auto pod_went = [&] {
    auto now = store.Get(*type, p.namespace_, p.name);
    return !now || GetString(*now, "metadata.uid") != pod_uid;
  };
  // This thread sends the output, watches for a drop or a deleted pod, reaps the child and reports
  // its status. The request's own thread reads from the client and sends the hang-up.
  std::thread output([&] {
    auto next_look = std::chrono::steady_clock::now();
    std::vector<pollfd> fds;
    std::vector<char> channel;
    if (child.out >= 0) {
      fds.push_back({child.out, POLLIN, 0});
      channel.push_back(1);
    }
    if (child.err >= 0) {
      fds.push_back({child.err, POLLIN, 0});
      channel.push_back(2);
    }
    char buf[32768];
    size_t open_count = fds.size();
    while (open_count > 0) {
      if (StreamDropped(drop_gen)) break;
      // Busy output can make the loop turn very often; the store is asked at most about every 100
      // ms.
      if (std::chrono::steady_clock::now() >= next_look) {
        if (pod_went()) {
          pod_gone = true;
          break;
        }
        next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
      int r = ::poll(fds.data(), fds.size(), 100);
      if (r < 0 && errno != EINTR) break;
      for (size_t i = 0; i < fds.size(); ++i) {
        // A hang-up alone isn't the end: bytes may still wait in the pipe, so reading goes on
        // until read itself reports the end.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          // poll skips negative descriptors. The entry stays in place so that `fds` and `channel`
          // keep matching by index.
          fds[i].fd = -1;  // EOF (or EIO once a pty's last writer is gone)
          --open_count;
          continue;
        }
        std::string frame(1, channel[i]);
        frame.append(buf, static_cast<size_t>(n));
        ws.WriteBinary(frame);
      }
    }
    // The session was cut off, so the whole group is killed and no exit status is sent. Shutting
    // the socket down also ends the reader's loop.
    if (StreamDropped(drop_gen) || pod_gone) {
      std::lock_guard lock(child_mu);
      kill(-child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
      reaped = true;
      ::shutdown(conn.fd(), SHUT_RDWR);
      return;
    }
    // Reaped under child_mu, so the reader never signals a reused pid.
    int status = 0;
    while (true) {
      {
        std::lock_guard lock(child_mu);
        // Polls instead of blocking because a command can close its output and run on. A blocking
        // wait under child_mu would lock out signal_child, and the hang-up could never be
        // delivered.
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
          reaped = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A command ended by a signal reports 128 plus its number, as shells do: SIGKILL, 9, becomes
    // 137.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    // Sent after every output stream has ended, so the status can't overtake output.
    send_status(ExitStatusJson(code, argv));
    // Give the client a moment to answer the close, then end the socket so
    // the reader stops.
    for (int i = 0; i < 50 && !reader_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::shutdown(conn.fd(), SHUT_RDWR);
  });

  std::string msg;
  // Set to -1 once the client has closed its stdin; later input on channel 0 is then ignored.
  int stdin_fd = want_in ? child.in : -1;
  while (ws.Read(msg)) {
    if (msg.empty()) continue;
    uint8_t ch = static_cast<uint8_t>(msg[0]);
    std::string_view data = std::string_view(msg).substr(1);
    if (ch == 0 && stdin_fd >= 0) {
      WriteAllFd(stdin_fd, data);
    } else if (ch == 4 && child.pty >= 0) {
      // Channel 4 brings the terminal size, such as {"Width":80,"Height":24}. Text that isn't a
      // JSON object is ignored, and a missing side stays 0.
      json::value v;
      if (ParseJson(data, v) && v.is_object()) {
        winsize ws_size{};
        const auto& o = v.as_object();
        if (o.contains("Width") && o.at("Width").is_number()) ws_size.ws_col = o.at("Width").to_number<uint16_t>();
        if (o.contains("Height") && o.at("Height").is_number()) ws_size.ws_row = o.at("Height").to_number<uint16_t>();
        ioctl(child.pty, TIOCSWINSZ, &ws_size);
      }
    } else if (ch == 255 && v5 && !data.empty() && data[0] == 0 && stdin_fd >= 0) {
      // v5: the client closed its stdin.
      if (child.pty >= 0) {
        // Closing the pty master would end the output as well, so the end of input is sent as
        // Ctrl-D, which the terminal turns into end of file.
        WriteAllFd(child.pty, "\x04");
      } else {
        ::close(stdin_fd);
        // Cleared so that the clean-up after the loop doesn't close the same number again, which
        // might belong to another file by then.
        child.in = -1;
      }
      stdin_fd = -1;
    }
  }
  reader_done = true;
  // The client is gone (or we ended the socket): stop the command.
  if (child.pty < 0 && child.in >= 0) {
    ::close(child.in);
    child.in = -1;
  }
  // Does nothing when the command has already ended and been reaped, the usual case after a normal
  // exit.
  signal_child(SIGHUP);
  // A command that ignores the hang-up still ends with the session.
  for (int i = 0; i < 100; ++i) {
    {
      // Gives the command up to about a second (100 times 10 ms) to end after the hang-up, and
      // stops waiting as soon as it is reaped.
      std::lock_guard lock(child_mu);
      if (reaped) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  signal_child(SIGKILL);
  // The descriptors may be closed only after the join, because the output thread reads from them
  // until then.
  output.join();
  for (int fd : {child.in, child.out == child.in ? -1 : child.out, child.err}) {
    if (fd >= 0) ::close(fd);
  }
  conn.Close();
}

// ---------------------------------------------------------------------------
// Port-forward

void FakeApiServer::Impl::ServePortForward(Connection& conn, HttpRequest& req, const ApiPath& p) {
  auto type = store.Find("", "v1", "pods");
  auto pod = store.Get(*type, p.namespace_, p.name);
  if (!pod) return ReplyError(conn, pod.error());
  std::vector<int> ports;
  // Ports may come as repeated parameters, as comma lists or both: "ports=80,443&ports=8080" gives
  // 80, 443, 8080. The order counts, because a port's position decides its channels.
  for (const auto& v : req.QueryAll("ports")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      int port = std::atoi(std::string(rest.substr(0, comma)).c_str());
      // atoi gives 0 for text that is no number, so this range check catches that as well.
      if (port <= 0 || port > 65535) return ReplyError(conn, BadRequest(fmt::format("unable to parse \"{}\" as a port: invalid syntax", rest.substr(0, comma))));
      ports.push_back(port);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (ports.empty()) return ReplyError(conn, BadRequest("query parameter \"port\" is required"));
  std::string offer = req.Header("sec-websocket-protocol");
  std::string protocol = PickProtocol(offer, {"v4.channel.k8s.io", "portforward.k8s.io", "channel.k8s.io"});
  // Unlike exec, a client that offers no subprotocol at all is accepted; one that offers just
  // unknown ones is refused.
  if (!offer.empty() && protocol.empty()) {
    return ReplyError(conn, BadRequest("unable to upgrade: no supported WebSocket subprotocol offered"));
  }
  if (!AcceptWebSocket(conn, req, protocol)) return;
  WebSocket ws(conn.fd(), conn.TakeBuffered());
  uint64_t drop_gen = drop_generation;

  // A port that can't be reached keeps its -1, so the positions, and with them the channel
  // numbers, of the others don't shift.
  std::vector<int> targets(ports.size(), -1);
  for (size_t i = 0; i < ports.size(); ++i) {
    // Port i has data channel 2i and error channel 2i+1. Each opens with the port number, low byte
    // first: 8080 is 0x1F90, so for the first port the frames are 00 90 1F and 01 90 1F. They must
    // precede any data.
    char header[3] = {static_cast<char>(2 * i), static_cast<char>(ports[i] & 0xff), static_cast<char>(ports[i] >> 8)};
    ws.WriteBinary(std::string_view(header, 3));
    header[0] = static_cast<char>(2 * i + 1);
    ws.WriteBinary(std::string_view(header, 3));
  }
  std::atomic<int> open_targets{0};
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string target;
    {
      std::lock_guard lock(mu);
      auto it = portforward_targets.find(fmt::format("{}/{}/{}", p.namespace_, p.name, ports[i]));
      if (it != portforward_targets.end()) target = it->second;
    }
    int fd = target.empty() ? -1 : ConnectTcp(target);
    if (fd < 0) {
      std::string msg = fmt::format(
          "error forwarding port {0} to pod {1}, uid : failed to execute portforward in network namespace "
          "\"/var/run/netns/fake\": failed to connect to localhost:{0} inside namespace \"{1}\", IPv4: dial tcp4 "
          "127.0.0.1:{0}: connect: connection refused IPv6 dial tcp6 [::1]:{0}: connect: connection refused ",
          ports[i], GetString(*pod, "metadata.uid"));
      // The failure is told on this port's error channel, and the other ports go on.
      ws.WriteBinary(std::string(1, static_cast<char>(2 * i + 1)) + msg);
      continue;
    }
    targets[i] = fd;
    // Counted before any pump starts. Otherwise an early pump could finish, see zero and close the
    // session while others were still to come.
    ++open_targets;
  }
  if (open_targets == 0) {
    ws.Close(1000);
    conn.Close();
    return;
  }
  // Set when the client's side ended: the pumps stop reading the pods.
  std::atomic<bool> ending{false};
  // A kubelet ends a pod's port-forward streams when the pod goes away.
  const std::string uid = GetString(*pod, "metadata.uid");
  auto pod_gone = [&] {
    auto now = store.Get(*type, p.namespace_, p.name);
    return !now || GetString(*now, "metadata.uid") != uid;
  };
  std::vector<std::thread> pumps;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (targets[i] < 0) continue;
    // One thread per reachable target carries bytes from pod to client; the loop after them
    // handles the other direction. `i` is captured by value because it changes while the threads
    // run.
    pumps.emplace_back([&, i] {
      std::string frame;
      // The channel byte sits in front once and recv writes right behind it, so data goes out
      // without being copied into a new frame.
      frame.resize(1 + kPortForwardReadSize);
      frame[0] = static_cast<char>(2 * i);
      bool gone = false;
      auto next_look = std::chrono::steady_clock::now();
      while (!StreamDropped(drop_gen) && !ending) {
        if (std::chrono::steady_clock::now() >= next_look) {
          if ((gone = pod_gone())) break;
          next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
        pollfd pfd{targets[i], POLLIN, 0};
        int r = ::poll(&pfd, 1, 100);
        if (r == 0) continue;
        if (r < 0 && errno == EINTR) continue;
        // The clean-up shuts the target's reading side, which makes poll return; this check leaves
        // without draining what is still queued.
        if (ending) break;
        ssize_t n = ::recv(targets[i], frame.data() + 1, kPortForwardReadSize, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!ws.WriteBinary(std::string_view(frame.data(), static_cast<size_t>(n) + 1))) break;
      }
      // A pump that ends alone leaves the others running. The last one closes the session,
      // shutting only the reading side so that the close frame can still go out while ws.Read
      // wakes up.
      if (--open_targets == 0 || StreamDropped(drop_gen) || gone) {
        // Every target closed (or the stream was dropped, or the pod is gone): end the socket.
        ws.Close(1000);
        ::shutdown(conn.fd(), StreamDropped(drop_gen) || gone ? SHUT_RDWR : SHUT_RD);
      }
    });
  }
  std::string msg;
  while (ws.Read(msg)) {
    if (msg.empty()) continue;
    size_t ch = static_cast<uint8_t>(msg[0]);
    // Skips odd (error) channels, channels beyond the requested ports and ports that failed to
    // connect. Channel 2 belongs to targets[1].
    if (ch % 2 != 0 || ch / 2 >= targets.size() || targets[ch / 2] < 0) continue;
    std::string_view data = std::string_view(msg).substr(1);
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a target that has closed would raise SIGPIPE, which by
      // default ends the process. Here the send just fails and the rest of the message is dropped.
      ssize_t n = ::send(targets[ch / 2], data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The pumps stop without draining what the pods sent: SHUT_RD wakes their
  // poll (and sends nothing).
  ending = true;
  for (int fd : targets) {
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
  }
  // Joined before the descriptors are closed: a pump still polling a closed number could end up
  // reading someone else's file.
  for (auto& t : pumps) t.join();
  for (int fd : targets) {
    if (fd < 0) continue;
    // What a pod sent that nobody will read: a reset ends its connection at
    // once (a pod blocked in send() on a full window would otherwise wait
    // for the kernel's time-outs). Without such bytes, a plain close (FIN).
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
  }
  conn.Close();
}

// ---------------------------------------------------------------------------
// Service proxy

void FakeApiServer::Impl::ServeServiceProxy(Connection& conn, HttpRequest& req, const ApiPath& p) {
  // The name may be "web", "web:http" or "https:web:8443". The service is the first part, or the
  // middle one of three, and a missing port stays empty.
  std::vector<std::string> parts;
  std::string_view rest = p.name;
  while (true) {
    auto c = rest.find(':');
    parts.emplace_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  std::string name = parts.size() == 3 ? parts[1] : parts[0];
  std::string port = parts.size() == 3 ? parts[2] : parts.size() == 2 ? parts[1] : "";
  auto type = store.Find("", "v1", "services");
  if (!store.Get(*type, p.namespace_, name)) return ReplyError(conn, NotFound("services", name));
  std::string target;
  {
    std::lock_guard lock(mu);
    std::string prefix = fmt::format("{}/{}/", p.namespace_, name);
    auto it = proxy_targets.find(prefix + port);
    if (it == proxy_targets.end() && port.empty()) {
      // Without a port, the first target in key order is taken: "default/web/" leads to
      // "default/web/80". The prefix check stops the search from sliding on to the next service,
      // and the closing slash keeps "web" apart from "web-api".
      it = proxy_targets.lower_bound(prefix);
      if (it != proxy_targets.end() && !it->first.starts_with(prefix)) it = proxy_targets.end();
    }
    if (it != proxy_targets.end()) target = it->second;
  }
  if (target.empty()) {
    return ReplyError(conn, ApiError{503, "ServiceUnavailable",
                                     fmt::format("no endpoints available for service \"{}\"", name), {}});
  }
  int fd = ConnectTcp(target);
  if (fd < 0) {
    return ReplyError(conn, ApiError{503, "ServiceUnavailable",
                                     fmt::format("error trying to reach service: dial tcp {}: connect: connection refused", target),
                                     {}});
  }
  std::string upstream = fmt::format("{} {}{}{} HTTP/1.1\r\nHost: {}\r\n", req.method, p.rest,
                                     req.raw_query.empty() ? "" : "?", req.raw_query, target);
  for (const auto& [k, v] : req.headers) {
    // These headers concern the client's own connection or are written anew for this one;
    // authorization is dropped so that the client's credentials don't reach the service. Names are
    // compared in lower case.
    if (k == "host" || k == "authorization" || k == "connection" || k == "content-length" ||
        k == "transfer-encoding" || k == "upgrade" || k == "keep-alive") {
      continue;
    }
    upstream += fmt::format("{}: {}\r\n", k, v);
  }
  // "Connection: close" is what allows the answer to be read up to end of file, without looking at
  // its length first.
  upstream += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", req.body.size());
  upstream += req.body;
  std::string response;
  // TLS is used only for the three-part form that starts with "https"; a port such as 443 alone
  // doesn't switch it on.
  if (parts.size() == 3 && parts[0] == "https") {
    auto got = ExchangeTls(fd, upstream);
    ::close(fd);
    if (!got) {
      return ReplyError(conn, ApiError{503, "ServiceUnavailable",
                                       "error trying to reach service: tls: handshake failure", {}});
    }
    response = std::move(*got);
  } else {
    WriteAllFd(fd, upstream);
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      response.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // Parse the status line and headers; the body is passed on as is.
  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return ReplyError(conn, ApiError{503, "ServiceUnavailable", "error trying to reach service: EOF", {}});
  }
  std::string_view head(response.data(), head_end);
  int code = 502;
  // In "HTTP/1.1 200 OK" the code stands at offset 9. A status line too short to hold one keeps
  // the 502.
  if (head.size() > 12) code = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::string content_type;
  bool chunked = false;
  std::string_view lines = head.substr(head.find("\r\n") + 2);
  while (!lines.empty()) {
    auto nl = lines.find("\r\n");
    std::string_view line = lines.substr(0, nl);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string k(line.substr(0, colon));
      // Header names are case-insensitive, so they are lowered before the comparisons below.
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v(line.substr(colon + 1));
      v.erase(0, v.find_first_not_of(' '));
      if (k == "content-type") content_type = v;
      if (k == "transfer-encoding" && v.find("chunked") != std::string::npos) chunked = true;
    }
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 2);
  }
  std::string body = response.substr(head_end + 4);
  if (chunked) {
    std::string plain;
    size_t pos = 0;
    while (pos < body.size()) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5, "hello" is copied from offset 3, and
      // pos becomes 1+2+5+2 = 10, where the size 0 ends the loop. strtoul stops at the first
      // non-hex character, so a chunk extension after ";" is ignored.
      size_t len = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      plain.append(body, eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    body = std::move(plain);
  }
  // The proxy passes the target's answer on as it came, never compressed.
  conn.gzip_over = SIZE_MAX;
  // Of the target's headers just the content type is passed on, next to the status code and the
  // unchunked body.
  conn.Reply(code, content_type, body);
}

}  // namespace halcyra::fake
