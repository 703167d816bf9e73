/*
 * Reads Helm release Secrets into records, writes records back to Helm's text form, and derives
 * summaries and merged values. ReadStoredRevision takes the labels and the still encoded data from
 * a Secret; StoredRevision::Decode later passes that data to DecodeReleaseData, which yields a
 * ReleaseRecord. The record's accessors look their keys up in the owned JSON on each call, and
 * SummaryOf combines them with labels that the caller supplies.
 */
#include "helm/release_record.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/gzip.h"
#include "common/json_writer.h"

namespace halcyra::helm {
namespace {

// Compared exactly and case-sensitively by IsSystemLabel; UserLabels drops these keys.
constexpr std::array<std::string_view, 6> kSystemLabels = {"name",    "owner",     "status",
                                                           "version", "createdAt", "modifiedAt"};

// The pointer refers into `o`, so it is valid only while that object lives and is not modified.
// Null stands for both a missing key and a value of another type.
const boost::json::object* ObjectAt(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

// Accepts null so that it can be chained onto ObjectAt without a check at each call.
std::string StringAt(const boost::json::object* o, std::string_view key) {
  if (!o) return "";
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

// Go's time texts: RFC 3339 with or without a fraction; Helm writes the zero
// time as "" (older records as "0001-01-01T00:00:00Z" or null).
Time TimeAt(const boost::json::object* o, std::string_view key) {
  std::string text = StringAt(o, key);
  // A missing key, a null and a non-string value also arrive here as empty text.
  if (text.empty()) return Time();
  return Time::ParseRFC3339(text).value_or(Time());
}

}  // namespace

bool IsSystemLabel(std::string_view key) {
  for (auto s : kSystemLabels) {
    if (s == key) return true;
  }
  return false;
}

std::string ReleaseSecretName(std::string_view name, int64_t revision) {
  return fmt::format("sh.helm.release.v1.{}.v{}", name, revision);
}

// Reading stops at the first character that is not a digit: " -12abc" gives -12, and "--3" gives 0
// because the second sign is no digit.
int64_t LeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Tested before multiplying, so that v * 10 plus a digit of up to 9 cannot overflow. On a
    // longer number the result is the digits gathered so far.
    if (v > (INT64_MAX - 9) / 10) break;  // a revision never gets there
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

std::string ReleaseRecord::Name() const { return StringAt(&record_, "name"); }
std::string ReleaseRecord::Namespace() const { return StringAt(&record_, "namespace"); }

int64_t ReleaseRecord::Version() const {
  auto it = record_.find("version");
  if (it == record_.end()) return 0;
  // The JSON parser may hold a number in any of three forms, so each is tried. A double is cut
  // toward zero: 3.0 gives 3.
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().get_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().get_double());
  return 0;
}

bool ReleaseRecord::HasInfo() const { return ObjectAt(record_, "info") != nullptr; }
std::string ReleaseRecord::Status() const { return StringAt(ObjectAt(record_, "info"), "status"); }
std::string ReleaseRecord::Description() const { return StringAt(ObjectAt(record_, "info"), "description"); }
std::string ReleaseRecord::Notes() const { return StringAt(ObjectAt(record_, "info"), "notes"); }
Time ReleaseRecord::LastDeployed() const { return TimeAt(ObjectAt(record_, "info"), "last_deployed"); }
std::string ReleaseRecord::Manifest() const { return StringAt(&record_, "manifest"); }
bool ReleaseRecord::HasChart() const { return ObjectAt(record_, "chart") != nullptr; }

// Points into the record, so the result must not outlive it. A missing chart and a chart without
// metadata both give null.
const boost::json::object* ReleaseRecord::ChartMetadataJson() const {
  const auto* chart = ObjectAt(record_, "chart");
  return chart ? ObjectAt(*chart, "metadata") : nullptr;
}

const boost::json::object* ReleaseRecord::ChartValues() const {
  const auto* chart = ObjectAt(record_, "chart");
  return chart ? ObjectAt(*chart, "values") : nullptr;
}

const boost::json::object* ReleaseRecord::Config() const { return ObjectAt(record_, "config"); }

const boost::json::array* ReleaseRecord::Hooks() const {
  auto it = record_.find("hooks");
  return it != record_.end() && it->value().is_array() ? &it->value().get_array() : nullptr;
}

Result<ReleaseRecord> DecodeReleaseData(std::string_view secret_data) {
  auto helm_text = DecodeBase64(secret_data);
  if (!helm_text) return Fail(Error::Wrap("release data", helm_text.error()).set_kind(ErrorKind::kInvalid));
  auto bytes = DecodeBase64(*helm_text);
  if (!bytes) return Fail(Error::Wrap("release record", bytes.error()).set_kind(ErrorKind::kInvalid));
  // Bytes without the gzip magic are parsed as JSON directly, so uncompressed records are readable
  // too.
  if (HasGzipMagic(*bytes)) {
    // The bound, 64 MiB, is passed to the decompressor because a small input can expand
    // enormously.
    auto plain = Gunzip(*bytes, kMaxRecordBytes);
    if (!plain) return Fail(Error::Wrap("release record", plain.error()).set_kind(ErrorKind::kInvalid));
    *bytes = std::move(*plain);
  }
  boost::json::value record;
  std::string error;
  if (!ParseJson(*bytes, record, &error)) {
    return Fail("release record: " + error, ErrorKind::kInvalid);
  }
  // ReleaseRecord requires an object, so valid JSON of another type, such as an array, is refused
  // here.
  if (!record.is_object()) return Fail("release record: not a JSON object", ErrorKind::kInvalid);
  return ReleaseRecord(std::move(record.get_object()));
}

std::string EncodeRelease(const boost::json::object& record) {
  // The record's keys in the order they were read (Helm's field order);
  // Go's HTML escapes are not needed to read it back.
  JsonWriter w(JsonMode::kChannel);
  boost::json::value v(record);
  w.Value(v);
  // Adds one base64 layer, while DecodeReleaseData removes two. To read this text back with it,
  // encode it once more, as Kubernetes does for Secret data.
  return EncodeBase64(Gzip(w.str(), 9));
}

std::map<std::string, std::string> StoredRevision::UserLabels() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    if (!IsSystemLabel(k)) out.emplace(k, v);
  }
  return out;
}

Result<StoredRevision> ReadStoredRevision(const boost::json::value& secret) {
  if (!secret.is_object()) return Fail("object is not a secret", ErrorKind::kInvalid);
  const auto& obj = secret.get_object();
  const auto* meta = ObjectAt(obj, "metadata");
  StoredRevision rev;
  if (const auto* labels = meta ? ObjectAt(*meta, "labels") : nullptr) {
    // Labels are taken all or not at all. With {"owner": "helm", "version": 3} the number discards
    // the whole set, and the owner check below then rejects the Secret.
    bool all_strings = true;
    for (const auto& kv : *labels) all_strings &= kv.value().is_string();
    if (all_strings) {
      for (const auto& kv : *labels) rev.labels.emplace(kv.key(), kv.value().get_string());
    }
  }
  auto owner = rev.labels.find("owner");
  if (owner == rev.labels.end() || owner->second != "helm") {
    return Fail("not a helm release secret", ErrorKind::kInvalid);
  }
  rev.namespace_ = StringAt(meta, "namespace");
  rev.created = TimeAt(meta, "creationTimestamp");
  if (auto it = rev.labels.find("name"); it != rev.labels.end()) rev.name = it->second;
  if (auto it = rev.labels.find("status"); it != rev.labels.end()) rev.status = it->second;
  // A missing label leaves the version at 0, and so does a text that starts with no digit.
  if (auto it = rev.labels.find("version"); it != rev.labels.end()) rev.version = LeadingInt(it->second);
  // Missing data is read as an empty string and not reported here; the content is first examined
  // by Decode.
  rev.data = StringAt(ObjectAt(obj, "data"), "release");
  return rev;
}

// Notes, values and manifest stay empty, since they belong to the detail view. The labels come
// from the caller because the record itself is not consulted for them.
Release SummaryOf(const ReleaseRecord& record, std::map<std::string, std::string> labels) {
  Release r;
  r.name = record.Name();
  r.namespace_ = record.Namespace();
  r.revision = record.Version();
  r.labels = std::move(labels);
  if (record.HasInfo()) {
    r.status = record.Status();
    r.updated = record.LastDeployed();
    r.description = record.Description();
  }
  if (const auto* meta = record.ChartMetadataJson()) {
    r.chart = StringAt(meta, "name");
    r.chart_version = StringAt(meta, "version");
    r.app_version = StringAt(meta, "appVersion");
  }
  return r;
}

namespace {

// Fills `dst` (user values) from `src` (chart defaults) below one level.
void CoalesceTables(boost::json::object& dst, const boost::json::object& src) {
  // User {a: null, b: {x: 1}} with defaults {a: 5, b: {x: 2, y: 3}, c: 4} gives {b: {x: 1, y: 3},
  // c: 4}. Keys that only the user has are not visited, so a null without a default remains.
  for (const auto& kv : src) {
    auto it = dst.find(kv.key());
    if (it == dst.end()) {
      dst.emplace(kv.key(), kv.value());
    } else if (it->value().is_null()) {
      dst.erase(it);
    } else if (kv.value().is_object() && it->value().is_object()) {
      // Recurses only when both sides are objects; on any other clash the user's value stands,
      // even if the types differ.
      CoalesceTables(it->value().get_object(), kv.value().get_object());
    }
  }
}

}  // namespace

// Works on a copy of `config`, so the record it came from is unchanged. Either pointer may be null
// and then counts as an empty object.
boost::json::object CoalesceValues(const boost::json::object* chart_values, const boost::json::object* config) {
  boost::json::object out = config ? *config : boost::json::object();
  if (chart_values) CoalesceTables(out, *chart_values);
  return out;
}

}  // namespace halcyra::helm
