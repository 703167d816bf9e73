/*
 * Finds a cluster's Prometheus by scoring its Services, reaches it through a pooled port-forward
 * and turns range-query answers into clock-labelled series. A query checks its names, takes the
 * cached detection, builds a PromQL expression, borrows the cluster's forward and decodes the JSON
 * body that comes back. The pool holds one entry per cluster, shared by the queries and two
 * background tasks: one stops idle forwards, the other probes recently used ones. A single-series
 * query may replace a dead-looking forward once, and repeated replacements without a success
 * between them drop the cached detection so that the next query searches again.
 */
#include "metrics/prometheus.h"

#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/strings.h"
#include "common/time.h"
#include "kube/apimachinery/paths.h"
#include "logger/logger.h"
#include "metrics/promql.h"

namespace halcyra::metrics {

namespace json = boost::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

// Stands in both for a Service whose ports give no usable number and for a detection whose port is
// 0.
constexpr int32_t kDefaultPrometheusPort = 9090;

// These three lookups accept a null object and answer empty or null for a missing key or a wrong
// type, so calls can be nested along a path without a check at each step. ObjectAt and ArrayAt
// return pointers into the document, which must outlive them.
std::string StringAt(const json::object* o, std::string_view key) {
  if (!o) return "";
  const json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
const json::object* ObjectAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}
const json::array* ArrayAt(const json::object* o, std::string_view key) {
  if (!o) return nullptr;
  const json::value* v = o->if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}
// A port field that holds a number; a name (or anything else) counts as 0.
int64_t NumberAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  return 0;
}

// The match is case-sensitive and can fall anywhere in the text, so callers lower-case the text
// first.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The local clock time of Unix seconds ("HH:MM:SS", or "HH:MM" with
// `minutes_only`), the zone's offset looked up once per UTC hour (zones
// change their offset on whole hours).
class LabelFormatter {
 public:
  // Five characters keep "HH:MM" and eight keep "HH:MM:SS" of the same buffer.
  explicit LabelFormatter(bool minutes_only = false) : length_(minutes_only ? 5 : 8) {}
  std::string operator()(int64_t t) {
    // Rounds down for negative times too, so each hour is one cache key: t = -1 gives (-1 - 3599)
    // / 3600 = -1, where plain division would give 0. The cached offset makes the formatter
    // stateful, so one instance must not be shared between threads.
    int64_t hour = t >= 0 ? t / 3600 : (t - 3599) / 3600;
    if (hour != hour_) {
      hour_ = hour;
      offset_ = Time::FromUnix(hour * 3600).Local().OffsetSeconds();
    }
    // With an offset of 7200, t = 3661 becomes 10861 seconds into the day, hence "03:01:01". The
    // remainder is negative for times before 1970 in local time, so a day is added back to keep
    // the digits valid.
    int64_t day_seconds = (t + offset_) % 86400;
    if (day_seconds < 0) day_seconds += 86400;
    int h = static_cast<int>(day_seconds / 3600), m = static_cast<int>(day_seconds / 60 % 60),
        s = static_cast<int>(day_seconds % 60);
    // The buffer has no terminating NUL, so the string has to be built with an explicit length.
    char buf[8] = {char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10), ':',
                   char('0' + s / 10), char('0' + s % 10)};
    return std::string(buf, length_);
  }

 private:
  size_t length_;
  int64_t hour_ = INT64_MIN;
  int32_t offset_ = 0;
};

// A sample value given as text, read as a decimal floating-point number
// ("NaN" and "Inf" read too; the caller drops them).
bool ParseSampleText(std::string_view text, double& out) {
  std::string_view s = text;
  // from_chars refuses a leading plus sign, while Prometheus writes positive infinity as "+Inf".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, so "1.5x" is refused, and so is a number outside the range of
  // a double.
  return ec == std::errc() && end == s.data() + s.size();
}

// Appends the usable points of one series. A malformed pair is skipped without failing the answer,
// and label and value are pushed together only after every check, so the two lists stay equally
// long and index i means the same point in both.
void ReadPairs(const json::array& values, MetricResponse& series, LabelFormatter& label) {
  series.labels.reserve(values.size());
  series.values.reserve(values.size());
  for (const auto& pair_value : values) {
    if (!pair_value.is_array()) continue;
    const json::array& pair = pair_value.get_array();
    if (pair.size() < 2 || !pair[0].is_number()) continue;
    double v = 0;
    const json::value& raw = pair[1];
    if (raw.is_number()) {
      v = raw.to_number<double>();
    } else if (raw.is_string()) {
      if (!ParseSampleText(raw.get_string(), v)) continue;
    } else {
      continue;
    }
    // Prometheus yields NaN for results such as 0/0; dropping the point leaves a gap in the series
    // instead of a value that JSON cannot express.
    if (std::isnan(v) || std::isinf(v)) continue;
    double t = pair[0].to_number<double>();
    // The fraction of the timestamp is cut off: 1700000000.781 is labelled as second 1700000000.
    series.labels.push_back(label(static_cast<int64_t>(t)));
    series.values.push_back(v);
  }
}

}  // namespace

// Builds a new formatter on each call, so the zone offset is looked up every time; loops over many
// points should keep one LabelFormatter, as DecodeRangeAnswer does.
std::string LocalClockLabel(int64_t unix_seconds) {
  LabelFormatter f;
  return f(unix_seconds);
}

// Boost.JSON stops at a nesting depth of 32 by default. Both the one-shot and the streaming parser
// take their options from here, so they accept the same documents.
static json::parse_options RangeParseOptions() {
  json::parse_options opts;
  opts.max_depth = 1000;
  return opts;
}

Result<RangeAnswer> DecodeRangeAnswer(std::string_view body, const std::string& unit, bool first_only,
                                      bool minutes_only) {
  boost::system::error_code ec;
  // One arena for the whole document (a day of points per pod is hundreds
  // of thousands of small values), freed at once after reading.
  json::monotonic_resource arena;
  // The arena is declared before the document because the document's nodes live in it and must be
  // destroyed first. The decoded answer copies its strings and numbers out, so nothing refers to
  // the arena after the return.
  json::value doc = json::parse(body, ec, json::storage_ptr(&arena), RangeParseOptions());
  if (ec) return Fail(Error(ec.message()));
  return DecodeRangeAnswer(doc, unit, first_only, minutes_only);
}

// Separates two kinds of trouble: a document of the wrong shape fails, while a well-formed answer
// that reports an error is returned as a value with its status and error texts for the caller to
// judge.
Result<RangeAnswer> DecodeRangeAnswer(const json::value& doc, const std::string& unit, bool first_only,
                                      bool minutes_only) {
  const json::object* root = doc.is_object() ? &doc.get_object() : nullptr;
  if (!root) return Fail(Error("not a JSON object"));
  // A missing key and an explicit null both pass these checks; only a value of another type is
  // refused. A null object passes as well, which lets an error answer without "data" through the
  // checks on "result" below.
  auto text_or_null = [&](const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return !v || v->is_null() || v->is_string();
  };
  auto kind_or_null = [&](const json::object* o, std::string_view key, json::kind kind) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    return !v || v->is_null() || v->kind() == kind;
  };
  if (!text_or_null(root, "status") || !text_or_null(root, "errorType") || !text_or_null(root, "error") ||
      !kind_or_null(root, "data", json::kind::object)) {
    return Fail(Error("not a range-query answer"));
  }
  const json::object* data = ObjectAt(root, "data");
  if (!kind_or_null(data, "result", json::kind::array) || !text_or_null(data, "resultType")) {
    return Fail(Error("not a range-query answer"));
  }
  RangeAnswer answer;
  answer.status = StringAt(root, "status");
  answer.error_type = StringAt(root, "errorType");
  answer.error = StringAt(root, "error");
  // Series are read from successful answers only. An error answer leaves here with its error type
  // and text filled in and no series.
  if (answer.status != "success") return answer;
  const json::array* result = ArrayAt(data, "result");
  if (!result) return answer;
  // One formatter serves all series, so points of different pods in the same hour share a single
  // zone lookup.
  LabelFormatter label(minutes_only);
  for (const auto& item : *result) {
    ParsedSeries parsed;
    parsed.series.unit = unit;
    const json::object* series = item.is_object() ? &item.get_object() : nullptr;
    if (const json::object* metric = ObjectAt(series, "metric")) {
      for (const auto& [k, v] : *metric) {
        if (v.is_string()) parsed.metric[std::string(k)] = std::string(v.get_string());
      }
    }
    if (const json::array* values = ArrayAt(series, "values")) ReadPairs(*values, parsed.series, label);
    // A series without usable points is still added, with its labels and unit, so an empty list of
    // answers means that the server returned no series at all.
    answer.series.push_back(std::move(parsed));
    // Callers that want one series avoid converting the points of the others, although the
    // document has already been parsed in full.
    if (first_only) break;
  }
  return answer;
}

namespace {

// Turns an error status into a failure, so its callers get either series or an error. An answer of
// status "error", type "bad_data" and text "parse error" becomes "prometheus query failed:
// bad_data - parse error".
Result<std::vector<ParsedSeries>> JudgeRangeAnswer(Result<RangeAnswer> answer) {
  if (!answer) return Fail(Error::Wrap("failed to parse prometheus response", answer.error()));
  if (answer->status != "success") {
    return Failf("prometheus query failed: {} - {}", answer->error_type, answer->error);
  }
  return std::move(answer->series);
}

}  // namespace

Result<std::vector<ParsedSeries>> ParseRangeResponse(std::string_view body, const std::string& unit,
                                                     bool first_only) {
  return JudgeRangeAnswer(DecodeRangeAnswer(body, unit, first_only, false));
}

// Takes a body that GetJson parsed while receiving it. A stored parse error goes through the same
// wrapping as in the text overload, so both report bad JSON in the same form.
Result<std::vector<ParsedSeries>> ParseRangeResponse(const ForwardHttpClient::JsonBody& body, const std::string& unit,
                                                     bool first_only) {
  if (body.parse_error) return JudgeRangeAnswer(Fail(*body.parse_error));
  return JudgeRangeAnswer(DecodeRangeAnswer(body.doc, unit, first_only, false));
}

// ----- ForwardHttpClient

ForwardHttpClient::ForwardHttpClient(kube::CurlEngine& engine, std::string pool_key,
                                     std::chrono::milliseconds request_timeout,
                                     std::chrono::milliseconds connect_timeout)
    : engine_(engine), request_timeout_(request_timeout) {
  settings_.pool_key = std::move(pool_key);
  settings_.proxy = "";  // loopback: never a proxy
  settings_.connect_timeout = connect_timeout;
  // The hold is taken by the key stored just above, so the key has to be set first. Keeping it in
  // the settings ties it to the lifetime of this client.
  settings_.pool_hold = engine_.HoldPool(settings_.pool_key);
}

Result<std::unique_ptr<kube::ResponseStream>> ForwardHttpClient::Open(const Context& timed, const std::string& url,
                                                                      kube::HttpHeaders headers) const {
  kube::HttpRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto stream = engine_.Open(timed, settings_, std::move(req));
  // The message gains the request's URL while the error kind is carried over, so callers can still
  // tell the kinds apart after the wrapping.
  if (!stream) return Fail(Error(fmt::format("Get \"{}\": {}", url, stream.error().message()), stream.error().kind()));
  return std::move(*stream);
}

Result<kube::HttpResponse> ForwardHttpClient::Get(const Context& ctx, const std::string& url, bool* read_failed,
                                                  kube::HttpHeaders headers) const {
  // One deadline covers connecting, waiting for the headers and reading the body; the time is not
  // granted anew for each stage.
  Context timed = Context::WithTimeout(ctx, request_timeout_);
  auto stream = Open(timed, url, std::move(headers));
  if (!stream) return Fail(stream.error());
  kube::HttpResponse resp;
  resp.status = (*stream)->status();
  resp.headers = (*stream)->headers();
  auto body = (*stream)->ReadAll(timed);
  if (!body) {
    // The flag tells a failure after the headers arrived from a request that got no answer. It is
    // only ever set to true here, so the caller must start it at false.
    if (read_failed) *read_failed = true;
    return Fail(body.error());
  }
  resp.body = std::move(*body);
  return resp;
}

// Parses the body chunk by chunk as it arrives, so the raw text is never held as a whole. Only
// transport trouble fails the call; bad JSON is reported inside the body, which lets the caller
// treat the forward as working. The HTTP status is not part of the result.
Result<ForwardHttpClient::JsonBody> ForwardHttpClient::GetJson(const Context& ctx, const std::string& url,
                                                               bool* read_failed) const {
  Context timed = Context::WithTimeout(ctx, request_timeout_);
  auto stream = Open(timed, url, {});
  if (!stream) return Fail(stream.error());
  JsonBody body;
  // The arena sits on the heap, so its address stays the same when the body is moved to the
  // caller, and the document's nodes keep pointing to valid memory.
  body.arena = std::make_unique<json::monotonic_resource>();
  json::stream_parser parser(json::storage_ptr(body.arena.get()), RangeParseOptions());
  boost::system::error_code ec;
  for (;;) {
    auto chunk = (*stream)->Read(timed);
    if (!chunk) {
      if (read_failed) *read_failed = true;
      return Fail(chunk.error());
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // After a syntax error the parser is fed no more, but reading goes on to the end, so a
    // connection that breaks later is still reported as a read failure and not as bad JSON.
    if (!ec) parser.write(chunk->data(), chunk->size(), ec);
  }
  // Only finishing reveals a document that stops too early: a truncated or empty body passes every
  // write and fails here.
  if (!ec) parser.finish(ec);
  if (ec) {
    body.parse_error = Error(ec.message());
  } else {
    body.doc = parser.release();
  }
  return body;
}

// Runs the pass once per period on the calling thread until the stop context ends the wait. The
// first pass comes one full period after the start.
void RunPoolTask(Clock& clock, const Context& stop, std::chrono::nanoseconds period, std::string_view what,
                 const std::function<void()>& pass) {
  auto next = clock.SteadyNow() + duration_cast<Clock::Duration>(period);
  while (clock.WaitUntil(stop, next)) {
    // An exception that left the thread's function would terminate the process. Here it costs one
    // pass, and the task carries on with the next.
    try {
      pass();
    } catch (const std::exception& e) {
      logger::Logf("[PANIC] {}: {}", what, e.what());
    }
    // Counts from the previous due time and not from the end of the pass, so the schedule does not
    // drift: with a period of 60 s the due times stay at 60, 120 and 180 s even when a pass takes
    // 10 s.
    next += duration_cast<Clock::Duration>(period);
  }
}

// ----- PrometheusProvider

std::shared_ptr<PrometheusProvider> PrometheusProvider::NewPrometheusProvider(std::shared_ptr<k8s::Interface> k8s,
                                                                             std::shared_ptr<cache::Cache> cache,
                                                                             Options options) {
  std::shared_ptr<PrometheusProvider> p(new PrometheusProvider(std::move(k8s), std::move(cache), options));
  // The tasks call methods on the raw object, so they start only once the constructor has
  // finished.
  p->Start();
  return p;
}

// The clock and the engine are kept as references. When the options supply them, they must outlive
// the provider and its background threads.
PrometheusProvider::PrometheusProvider(std::shared_ptr<k8s::Interface> k8s, std::shared_ptr<cache::Cache> cache,
                                       Options options)
    : k8s_(std::move(k8s)),
      cache_(std::move(cache)),
      options_(options),
      clock_(options.clock ? *options.clock : SystemClock()),
      engine_(options.engine ? *options.engine : kube::CurlEngine::Shared()) {}

void PrometheusProvider::Start() {
  if (!options_.background_tasks) return;
  tasks_.emplace_back([this] { PeriodicTask(kSweepPeriod, &PrometheusProvider::cleanupUnusedPortForwardsOnce); });
  // Each task has its own thread, so a slow probe does not hold up the schedule of the idle sweep.
  tasks_.emplace_back([this] { PeriodicTask(kKeepAlivePeriod, &PrometheusProvider::keepAlivePortForwardsOnce); });
}

PrometheusProvider::~PrometheusProvider() {
  // The pooled forwards are left to the cluster access object: another
  // holder of the same forward id may still use them.
  stop_.Cancel();
  // The threads hold a plain pointer to this object, so they must end before its members go.
  // Cancelling first matters: it wakes a waiting task, and without it the join would never return.
  for (auto& t : tasks_) t.join();
}

void PrometheusProvider::PeriodicTask(std::chrono::nanoseconds period, void (PrometheusProvider::*pass)()) {
  RunPoolTask(clock_, stop_, period, "prometheus port-forward task", [this, pass] { (this->*pass)(); });
}

// A search that finds no Prometheus is a successful answer with found unset and goes through the
// cache like a hit, so callers have to check that field as well as the result.
Result<ProviderInfo> PrometheusProvider::Detect(const std::string& cluster) {
  auto info = cache_->GetOrSet<ProviderInfo>(cache::BuildKey("prometheus-info", cluster), kDetectionTTL,
                                             [&]() { return detectInternal(cluster); });
  if (!info) return Fail(info.error());
  return **info;
}

// Gives the score and whether the Service counts at all. The flag is needed because 0 is a valid
// score: "prometheus-k8s" in "default" gets -10 + 10 = 0 and is still accepted, as a last resort.
std::pair<int, bool> PrometheusProvider::scorePrometheusService(const json::value& service) {
  const json::object* meta = service.is_object() ? ObjectAt(&service.get_object(), "metadata") : nullptr;
  std::string name = ToLower(StringAt(meta, "name"));
  std::string ns = ToLower(StringAt(meta, "namespace"));
  if (name.find("prometheus") == std::string::npos) return {0, false};
  // These words mark Services that carry the name but do not answer range queries as the
  // Prometheus server. "operator" does not catch "prometheus-operated", which gets the highest
  // bonus below.
  if (ContainsAny(name, {"alertmanager", "pushgateway", "operator", "node-exporter", "adapter", "thanos", "karma",
                         "blackbox", "snmp", "statsd", "msteams"})) {
    return {0, false};
  }
  for (std::string_view stack : {"opencost", "kubecost", "loki", "tempo", "grafana-cloud"}) {
    // Matches the namespace itself or the name followed by a dash: "loki" and "loki-system" are
    // refused, "lokitest" is not. The length check comes before the index so that it stays within
    // the text.
    if (ns == stack || (ns.size() > stack.size() && ns.starts_with(stack) && ns[stack.size()] == '-')) {
      return {0, false};
    }
  }
  // The first match wins, so exact names stand before the substring tests: "monitoring" also
  // contains "monitor" and would otherwise get 60. "prometheus-operated" in "monitoring" reaches
  // 100 + 50 = 150.
  int base = ns == "monitoring"                                        ? 100
             : ns == "prometheus" || ns == "kube-prometheus-stack"     ? 95
             : ns == "observability"                                   ? 90
             : ns.find("monitor") != std::string::npos                 ? 60
             : ContainsAny(ns, {"prom", "observ"})                     ? 50
                                                                       : -10;
  int bonus = name == "prometheus-operated"                                         ? 50
              : name.find("kube-prometheus-stack-prometheus") != std::string::npos ? 45
              : name.find("kube-prometheus-prometheus") != std::string::npos       ? 40
              : name.find("prometheus-server") != std::string::npos                ? 30
              : name == "prometheus"                                                ? 25
                                                                                    : 10;
  return {base + bonus, true};
}

// Tries the ports in three rounds: number 9090 on either side, then the name "http" or "web", then
// the first numeric target port. A whole round runs over all ports before the next begins, so a
// later port with 9090 beats an earlier one named "http".
int32_t PrometheusProvider::pickPrometheusTargetPort(const json::value& ports) {
  if (!ports.is_array()) return kDefaultPrometheusPort;
  std::vector<const json::object*> list;
  for (const auto& p : ports.get_array()) {
    if (p.is_object()) list.push_back(&p.get_object());
  }
  auto chosen = [](const json::object& p) {
    int64_t target = NumberAt(p, "targetPort");
    // The forward ends at a pod, so the target port is preferred: port 80 with target 9090 gives
    // 9090. A named target reads as 0 and falls back to the Service's own port.
    return static_cast<int32_t>(target > 0 ? target : NumberAt(p, "port"));
  };
  for (const auto* p : list) {
    if (NumberAt(*p, "port") == 9090 || NumberAt(*p, "targetPort") == 9090) return chosen(*p);
  }
  for (const auto* p : list) {
    std::string name = StringAt(p, "name");
    if (name == "http" || name == "web") return chosen(*p);
  }
  for (const auto* p : list) {
    if (int64_t target = NumberAt(*p, "targetPort"); target > 0) return static_cast<int32_t>(target);
  }
  return kDefaultPrometheusPort;
}

// Scores the Services of all namespaces and keeps the best. Failing to reach the cluster is an
// error, while a listing without an accepted Service is the ordinary not-found answer.
Result<ProviderInfo> PrometheusProvider::detectInternal(const std::string& cluster) {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return Fail(Error::Wrap("failed to get cluster client", client.error()));
  Context ctx = Context::WithTimeout(Context::Background(), options_.service_list_timeout);
  kube::ListOptions opts;
  // Version "0" lets the API server answer from its watch cache, which is cheaper for a listing of
  // the whole cluster but may be slightly old.
  opts.resource_version = "0";
  auto services = client->Services("").List(ctx, opts);
  if (!services) return Fail(Error::Wrap("failed to list services", services.error()));
  std::optional<ProviderInfo> best;
  int best_score = 0;
  for (const auto& svc : services->items()) {
    auto [score, accepted] = scorePrometheusService(svc);
    // Of equal scores the first in the listing stays. The best score means nothing until a
    // candidate is set, so the candidate is tested first; otherwise a lone Service scoring 0 would
    // be lost.
    if (!accepted || (best && score <= best_score)) continue;
    // Needs no type check: an accepted Service had a name under its metadata, so it is an object.
    const json::object* obj = &svc.get_object();
    const json::object* meta = ObjectAt(obj, "metadata");
    ProviderInfo info;
    info.type = "prometheus";
    info.found = true;
    info.namespace_ = StringAt(meta, "namespace");
    info.service = StringAt(meta, "name");
    const json::object* spec = ObjectAt(obj, "spec");
    const json::value* ports = spec ? spec->if_contains("ports") : nullptr;
    info.port = pickPrometheusTargetPort(ports ? *ports : json::value());
    info.url = fmt::format("http://{}.{}.svc.cluster.local:{}", info.service, info.namespace_, info.port);
    best = std::move(info);
    best_score = score;
  }
  if (!best) return ProviderInfo::NotFound("prometheus");
  logger::Logf("Found Prometheus service {}/{} (score {}) in cluster {}", best->namespace_, best->service, best_score,
               cluster);
  return *best;
}

// Returns the first Running pod of the namespace whose name and at least one container image both
// contain "prometheus". A failed lookup and a search without a match both give an empty name.
std::string PrometheusProvider::findPrometheusPod(const std::string& cluster, const std::string& ns) {
  auto client = k8s_->GetClientForCluster(cluster);
  if (!client) return "";
  Context ctx = Context::WithTimeout(Context::Background(), options_.pod_list_timeout);
  auto pods = client->Pods(ns).List(ctx);
  if (!pods) return "";
  for (const auto& pod : pods->items()) {
    const json::object* obj = pod.is_object() ? &pod.get_object() : nullptr;
    if (StringAt(ObjectAt(obj, "status"), "phase") != "Running") continue;
    std::string name = StringAt(ObjectAt(obj, "metadata"), "name");
    if (ToLower(name).find("prometheus") == std::string::npos) continue;
    const json::array* containers = ArrayAt(ObjectAt(obj, "spec"), "containers");
    if (!containers) continue;
    for (const auto& c : *containers) {
      if (c.is_object() && ToLower(StringAt(&c.get_object(), "image")).find("prometheus") != std::string::npos) {
        return name;
      }
    }
  }
  return "";
}

Result<std::shared_ptr<PortForwardInfo>> PrometheusProvider::getOrCreatePortForward(const std::string& cluster,
                                                                                   const ProviderInfo& info) {
  // The pool lock is released before the entry's mutex is taken. The sweep calls RemoveEntry,
  // which locks the pool, while it holds an entry's mutex, so nesting the two here could deadlock.
  // A keep-alive probe also holds that mutex for its whole duration, and waiting for it under the
  // pool lock would stall all clusters.
  auto handOut = [&]() -> std::shared_ptr<PortForwardInfo> {
    std::shared_ptr<PortForwardInfo> entry;
    {
      std::lock_guard lock(pool_mu_);
      auto it = port_forward_pool_.find(cluster);
      if (it == port_forward_pool_.end()) return nullptr;
      entry = it->second;
    }
    std::lock_guard entry_lock(entry->mutex);
    entry->last_used = clock_.SteadyNow();
    return entry;
  };
  if (auto entry = handOut()) return entry;

  // One first hand-out per cluster at a time: the others wait for it and
  // share its forward.
  std::shared_ptr<std::mutex> create_lock;
  {
    std::lock_guard lock(pool_mu_);
    // The lock is shared by pointer and taken only after the pool lock is released, so a slow
    // creation for one cluster does not block the others.
    auto& slot = create_locks_[cluster];
    if (!slot) slot = std::make_shared<std::mutex>();
    create_lock = slot;
  }
  std::lock_guard creating(*create_lock);
  // A caller that waited looks again, because the one before it has usually pooled a forward by
  // now. Without this second look each waiter would create its own and overwrite the last.
  if (auto entry = handOut()) return entry;

  int remote_port = info.port != 0 ? info.port : kDefaultPrometheusPort;
  std::string pod = findPrometheusPod(cluster, info.namespace_);
  auto forward = k8s_->CreatePortForward(cluster, info.namespace_, pod, remote_port);
  if (!forward) return Fail(Error::Wrap("failed to create port forward", forward.error()));
  auto entry = std::make_shared<PortForwardInfo>();
  entry->port_forward = *forward;
  // The serial number makes the connection pool's key unique even when a new forward gets the same
  // local port as an old one, so connections of the dead tunnel are not reused.
  entry->http_client = std::make_shared<ForwardHttpClient>(
      engine_, fmt::format("prometheus-forward:{}:{}:{}", cluster, forward->local_port, ++pool_serial_),
      options_.request_timeout, options_.connect_timeout);
  entry->last_used = clock_.SteadyNow();
  {
    // The entry is complete before it becomes visible to other threads; its client and forward are
    // not changed here afterwards.
    std::lock_guard lock(pool_mu_);
    port_forward_pool_[cluster] = entry;
  }
  logger::Logf("Created Prometheus port forward for cluster {}: {} -> localhost:{}", cluster, forward->id,
               forward->local_port);
  // Gives the new tunnel a moment before its first request. Waiting on the stop context lets a
  // shutdown cut the pause short.
  if (options_.pause_after_create.count() > 0) (void)clock_.SleepFor(stop_, options_.pause_after_create);
  return entry;
}

// Returns the cluster's tracker, created on first use. Callers lock the tracker's own mutex after
// the map lock is released, so clusters do not wait for each other.
std::shared_ptr<PrometheusProvider::RecreateTracker> PrometheusProvider::trackerFor(const std::string& cluster) {
  std::lock_guard lock(trackers_mu_);
  auto& slot = recreate_state_[cluster];
  if (!slot) slot = std::make_shared<RecreateTracker>();
  return slot;
}

// Judges by the lower-cased message text, since the forward's failures arrive as plain text. An
// error without one of these phrases, such as a message that only says the deadline passed, does
// not lead to a new forward.
bool PrometheusProvider::isPortForwardLikelyDead(const Error* err) {
  if (!err) return false;
  return ContainsAny(ToLower(err->message()),
                     {"connection refused", "eof", "lost connection", "connection reset", "broken pipe",
                      "unexpected eof"});
}

// Grants at most one recreation per cluster within kRecreateGap. The test and the update happen
// under one lock, so when several queries fail together one gets true and the others report their
// error. The call changes state: the counter rises with each granted recreation, not with each
// failed query.
bool PrometheusProvider::shouldRecreate(const std::string& cluster) {
  auto tracker = trackerFor(cluster);
  std::lock_guard lock(tracker->mu);
  auto now = clock_.SteadyNow();
  if (tracker->last_recreate && now - *tracker->last_recreate < kRecreateGap) return false;
  tracker->last_recreate = now;
  ++tracker->consecutive_fails;
  return true;
}

void PrometheusProvider::recordQuerySuccess(const std::string& cluster) {
  auto tracker = trackerFor(cluster);
  std::lock_guard lock(tracker->mu);
  tracker->consecutive_fails = 0;
  tracker->last_success = clock_.SteadyNow();
}

// Drops the cached detection after kRecreatesBeforeRediscovery recreations without a success
// between them, in case Prometheus has moved to another Service or namespace. The counter restarts
// at 0, so the next drop needs a full run again.
void PrometheusProvider::maybeInvalidateProvider(const std::string& cluster) {
  auto tracker = trackerFor(cluster);
  bool drop = false;
  {
    std::lock_guard lock(tracker->mu);
    if (tracker->consecutive_fails >= kRecreatesBeforeRediscovery) {
      tracker->consecutive_fails = 0;
      drop = true;
    }
  }
  if (drop) {
    logger::Logf("Prometheus port forward of cluster {} failed {} times: discovering again", cluster,
                 kRecreatesBeforeRediscovery);
    cache_->DeleteByPrefix(cache::BuildKey("prometheus-info", cluster));
  }
}

void PrometheusProvider::RemoveEntry(const std::string& cluster, const std::shared_ptr<PortForwardInfo>& entry) {
  std::lock_guard lock(pool_mu_);
  auto it = port_forward_pool_.find(cluster);
  // Compares the entry and not just the cluster, so a caller holding an old forward cannot remove
  // the replacement that another query has pooled meanwhile. A repeated call does nothing.
  if (it != port_forward_pool_.end() && it->second == entry) port_forward_pool_.erase(it);
}

void PrometheusProvider::cleanupUnusedPortForwardsOnce() {
  std::vector<std::pair<std::string, std::shared_ptr<PortForwardInfo>>> entries;
  {
    std::lock_guard lock(pool_mu_);
    // Works on a copy of the pool, so the slow calls that stop forwards run without the pool lock.
    // The shared pointers keep each entry alive even when it is removed in the meantime.
    entries.assign(port_forward_pool_.begin(), port_forward_pool_.end());
  }
  for (const auto& [cluster, entry] : entries) {
    std::lock_guard entry_lock(entry->mutex);
    // Read under the entry's mutex, as queries update it there. An entry idle for exactly the
    // limit is kept.
    if (clock_.SteadyNow() - entry->last_used <= kIdleLimit) continue;
    logger::Logf("Stopping idle Prometheus port forward {} of cluster {}", entry->port_forward.id, cluster);
    // A failed stop is logged and the entry leaves the pool all the same, so the next query opens
    // a new forward.
    if (auto st = k8s_->StopPortForward(entry->port_forward.id); !st) {
      logger::Logf("Failed to stop port forward {}: {}", entry->port_forward.id, st.error().message());
    }
    RemoveEntry(cluster, entry);
  }
}

void PrometheusProvider::keepAlivePortForwardsOnce() {
  std::vector<std::pair<std::string, std::shared_ptr<PortForwardInfo>>> entries;
  {
    std::lock_guard lock(pool_mu_);
    entries.assign(port_forward_pool_.begin(), port_forward_pool_.end());
  }
  for (const auto& [cluster, entry] : entries) {
    std::lock_guard entry_lock(entry->mutex);  // held for the probe
    // Skips forwards that have gone unused for the window. The probe itself does not update the
    // time of last use, or it would keep idle forwards from ever being swept.
    if (clock_.SteadyNow() - entry->last_used >= kKeepAliveWindow) continue;
    // A client of its own for each probe: a fresh connection through the
    // forward, so the probe exercises the tunnel itself.
    ForwardHttpClient probe(engine_, fmt::format("prometheus-probe:{}", ++pool_serial_), options_.probe_timeout,
                            options_.probe_timeout);
    ++probes_sent_;
    std::string url = fmt::format("http://127.0.0.1:{}/-/ready", entry->port_forward.local_port);
    // Uses the stop context, so destroying the provider interrupts a running probe instead of
    // waiting for its timeout. A failed probe is only logged; replacing the forward is left to the
    // next query that fails on it.
    auto resp = probe.Get(stop_, url);
    if (!resp) {
      logger::Logf("Prometheus keep-alive probe of cluster {} failed: {}", cluster, resp.error().message());
    } else if (resp->status != 200) {
      logger::Logf("Prometheus keep-alive probe of cluster {} answered {}", cluster, resp->status);
    }
  }
}

size_t PrometheusProvider::PoolSize() const {
  std::lock_guard lock(pool_mu_);
  return port_forward_pool_.size();
}

// Hands out the entry without counting it as a use, unlike getOrCreatePortForward.
std::shared_ptr<PortForwardInfo> PrometheusProvider::PoolEntry(const std::string& cluster) const {
  std::lock_guard lock(pool_mu_);
  auto it = port_forward_pool_.find(cluster);
  return it == port_forward_pool_.end() ? nullptr : it->second;
}

// ----- queries

std::string PrometheusProvider::buildPromQL(const MetricQuery& q) {
  const std::string& type = q.metric_type;
  // A node name takes precedence over pod, namespace and container. Names pass through
  // PromQLString because they land inside quoted label values, and the doubled braces in the
  // templates come out as single ones.
  if (!q.node_name.empty()) {
    std::string node = PromQLString(q.node_name);
    if (type == "cpu") {
      // The rate is in cores and the factor 1000 makes it millicores: 0.25 cores give 250. Series
      // with an empty container label are totals of whole control groups and "POD" is the pause
      // container; summing them along with the containers would count usage twice.
      return fmt::format(
          R"(sum(rate(container_cpu_usage_seconds_total{{instance="{}",container!="POD",container!=""}}[5m])) * 1000)",
          node);
    }
    if (type == "memory") {
      return fmt::format(R"(sum(container_memory_usage_bytes{{instance="{}",container!="POD",container!=""}}))", node);
    }
    // Dividing by 1024 turns bytes per second into KiB per second: 2048 becomes 2.
    if (type == "disk_read") return fmt::format(R"(sum(rate(container_fs_reads_bytes_total{{instance="{}"}}[5m])) / 1024)", node);
    if (type == "disk_write") return fmt::format(R"(sum(rate(container_fs_writes_bytes_total{{instance="{}"}}[5m])) / 1024)", node);
    if (type == "network_rx") {
      return fmt::format(R"(sum(rate(container_network_receive_bytes_total{{instance="{}"}}[5m])) / 1024)", node);
    }
    if (type == "network_tx") {
      return fmt::format(R"(sum(rate(container_network_transmit_bytes_total{{instance="{}"}}[5m])) / 1024)", node);
    }
    // An unknown metric type is no error: it falls back to the up series, whose value is 1 or 0.
    return fmt::format(R"(up{{instance="{}"}})", node);
  }
  std::string pod = PromQLString(q.pod_name), ns = PromQLString(q.namespace_);
  std::string container = PromQLString(q.container_name);
  if (type == "cpu") {
    // Only cpu and memory narrow down to one container; the disk and network expressions below
    // leave the container name out.
    if (!q.container_name.empty()) {
      return fmt::format(
          R"(rate(container_cpu_usage_seconds_total{{pod="{}",namespace="{}",container="{}"}}[5m]) * 1000)", pod, ns,
          container);
    }
    return fmt::format(
        R"(sum(rate(container_cpu_usage_seconds_total{{pod="{}",namespace="{}",container!="POD"}}[5m])) by (pod) * 1000)",
        pod, ns);
  }
  if (type == "memory") {
    if (!q.container_name.empty()) {
      return fmt::format(R"(container_memory_usage_bytes{{pod="{}",namespace="{}",container="{}"}})", pod, ns,
                         container);
    }
    return fmt::format(R"(sum(container_memory_usage_bytes{{pod="{}",namespace="{}",container!="POD"}}) by (pod))",
                       pod, ns);
  }
  if (type == "disk_read") {
    return fmt::format(R"(rate(container_fs_reads_bytes_total{{pod="{}",namespace="{}"}}[5m]) / 1024)", pod, ns);
  }
  if (type == "disk_write") {
    return fmt::format(R"(rate(container_fs_writes_bytes_total{{pod="{}",namespace="{}"}}[5m]) / 1024)", pod, ns);
  }
  if (type == "network_rx") {
    return fmt::format(R"(rate(container_network_receive_bytes_total{{pod="{}",namespace="{}"}}[5m]) / 1024)", pod,
                       ns);
  }
  if (type == "network_tx") {
    return fmt::format(R"(rate(container_network_transmit_bytes_total{{pod="{}",namespace="{}"}}[5m]) / 1024)", pod,
                       ns);
  }
  return fmt::format(R"(up{{pod="{}",namespace="{}"}})", pod, ns);
}

// Builds one expression for all pods of a workload. Grouping by pod keeps the label that
// QueryWorkloadMetrics needs to assign each series. The pattern goes in verbatim, so it must
// already be escaped for both the regular expression and the quoted string.
std::string PrometheusProvider::buildWorkloadPromQL(const std::string& ns_name, const std::string& pod_pattern,
                                                    const std::string& type) {
  std::string ns = PromQLString(ns_name);
  const std::string& pods = pod_pattern;  // quoted by PodPattern
  if (type == "cpu") {
    return fmt::format(
        R"(sum by (pod) (rate(container_cpu_usage_seconds_total{{pod=~"{}",namespace="{}",container!="POD",container!=""}}[5m])) * 1000)",
        pods, ns);
  }
  if (type == "memory") {
    return fmt::format(
        R"(sum by (pod) (container_memory_usage_bytes{{pod=~"{}",namespace="{}",container!="POD",container!=""}}))",
        pods, ns);
  }
  auto rate = [&](std::string_view metric) {
    return fmt::format(R"(sum by (pod) (rate({}{{pod=~"{}",namespace="{}"}}[5m])) / 1024)", metric, pods, ns);
  };
  if (type == "disk_read") return rate("container_fs_reads_bytes_total");
  if (type == "disk_write") return rate("container_fs_writes_bytes_total");
  if (type == "network_rx") return rate("container_network_receive_bytes_total");
  if (type == "network_tx") return rate("container_network_transmit_bytes_total");
  return fmt::format(R"(up{{pod=~"{}",namespace="{}"}})", pods, ns);
}

// Sends one range query through the given forward. Prometheus reports a bad expression with a 4xx
// status and a JSON body, so reading the body in any case lets the parser pass on its error type
// and text instead of a bare status.
Result<ForwardHttpClient::JsonBody> PrometheusProvider::RunQuery(const Context& ctx, const PortForwardInfo& entry,
                                                                 const std::string& expression, const std::string& start,
                                                 const std::string& end, const std::string& step, bool* read_failed) {
  // Keys in ascending order, as a form encoder writes them.
  std::string url = fmt::format("http://127.0.0.1:{}/api/v1/query_range?end={}&query={}&start={}&step={}",
                                entry.port_forward.local_port, kube::QueryEscape(end), kube::QueryEscape(expression),
                                kube::QueryEscape(start), kube::QueryEscape(step));
  return entry.http_client->GetJson(ctx, url, read_failed);  // the status is not examined: the body decides
}

Result<MetricResponse> PrometheusProvider::QueryMetrics(const Context& ctx, const std::string& cluster,
                                                        const MetricQuery& query) {
  // The names are checked before detection, so a bad one fails without any traffic to the cluster.
  if (auto st = CheckSeriesNames(query.pod_name, query.namespace_, query.container_name, query.node_name); !st) {
    return Fail(st.error());
  }
  auto info = Detect(cluster);
  if (!info || !info->found) return Fail(Error("prometheus not found in cluster", ErrorKind::kNotFound));
  std::string expression = buildPromQL(query);
  auto range = ParseTimeRange(query.time_range);
  std::string step = query.step.empty() ? CalculateStep(range) : query.step;
  int64_t range_seconds = duration_cast<seconds>(range).count();

  std::optional<Result<ForwardHttpClient::JsonBody>> body;
  // At most two attempts. Only a dead-looking forward on the first leads to the second, and every
  // other path breaks with a body or returns, so the body holds an answer after the loop.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto entry = getOrCreatePortForward(cluster, *info);
    if (!entry) return Fail(entry.error());
    // Read anew for each attempt, so the window ends at the actual request: a range of 3600 s at
    // 1700003600 starts at 1700000000.
    int64_t now = clock_.Now().Unix();
    bool read_failed = false;
    body = RunQuery(ctx, **entry, expression, std::to_string(now - range_seconds), std::to_string(now), step,
                    &read_failed);
    // A body that broke off still shows that the tunnel carried an answer, so it resets the
    // failure count. It is reported and not retried.
    if (*body || read_failed) {
      recordQuerySuccess(cluster);
      if (!*body) return Fail(Error::Wrap("failed to read response", body->error()));
      break;
    }
    if (attempt == 1 && isPortForwardLikelyDead(&body->error()) && shouldRecreate(cluster)) {
      logger::Logf("Prometheus port forward of cluster {} looks dead ({}): recreating", cluster,
                   body->error().message());
      // Taken out of the pool before it is stopped, so queries arriving in between do not borrow a
      // forward that is going down.
      RemoveEntry(cluster, *entry);
      (void)k8s_->StopPortForward((*entry)->port_forward.id);
      // The retry keeps using the detection fetched above; a dropped cache entry takes effect with
      // the next query.
      maybeInvalidateProvider(cluster);
      continue;
    }
    return Fail(Error::Wrap("failed to query prometheus", body->error()));
  }
  auto parsed = ParseRangeResponse(**body, GetMetricUnit(query.metric_type), true);
  if (!parsed) return Fail(parsed.error());
  // No matching series is a valid result: the caller gets the unit and empty lists, not an error.
  if (parsed->empty()) {
    MetricResponse empty;
    empty.unit = GetMetricUnit(query.metric_type);
    return empty;
  }
  return std::move(parsed->front().series);
}

// Makes a single attempt and leaves the recreation state alone, so a dead forward fails the call
// here. Pods without data are missing from the result instead of having empty series.
Result<WorkloadMetricResponse> PrometheusProvider::QueryWorkloadMetrics(const Context& ctx, const std::string& cluster,
                                                                        const WorkloadMetricQuery& query) {
  WorkloadMetricResponse out;
  if (query.pod_names.empty()) return out;
  if (auto st = CheckWorkloadNames(query.namespace_, query.pod_names); !st) return Fail(st.error());
  auto info = Detect(cluster);
  if (!info || !info->found) return Fail(Error("prometheus not found in cluster", ErrorKind::kNotFound));
  std::string expression = buildWorkloadPromQL(query.namespace_, PodPattern(query.pod_names), query.metric_type);
  auto range = ParseTimeRange(query.time_range);
  std::string step = query.step.empty() ? CalculateStep(range) : query.step;
  auto entry = getOrCreatePortForward(cluster, *info);
  if (!entry) return Fail(entry.error());
  Time now = clock_.Now();
  Time start = Time::FromUnix(now.Unix() - duration_cast<seconds>(range).count()).Local();
  bool read_failed = false;
  // The local times carry a zone offset such as "+02:00". RunQuery escapes them, since a bare plus
  // in a query string would be read as a space.
  auto body = RunQuery(ctx, **entry, expression, start.FormatRFC3339(), Time::FromUnix(now.Unix()).Local().FormatRFC3339(),
                       step, &read_failed);
  if (!body) {
    return Fail(Error::Wrap(read_failed ? "failed to read response" : "failed to query prometheus", body.error()));
  }
  auto parsed = ParseRangeResponse(*body, GetMetricUnit(query.metric_type), false);
  if (!parsed) return Fail(parsed.error());
  for (auto& s : *parsed) {
    auto pod = s.metric.find("pod");
    // Without a pod label the series cannot be assigned and is skipped. When two series name the
    // same pod, the later one replaces the earlier.
    if (pod == s.metric.end() || pod->second.empty()) continue;
    out.pods[pod->second] = std::move(s.series);
  }
  return out;
}

}  // namespace halcyra::metrics
