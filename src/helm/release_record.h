// Helm's release records as its Secret storage keeps them: one Secret per
// stored revision, named "sh.helm.release.v1.NAME.vREVISION", of type
// "helm.sh/release.v1", labelled name, owner=helm, status, version,
// createdAt (and modifiedAt once updated), whose data key "release" holds
// the base64 text of the gzip of Helm's JSON release record.
//
// `ReleaseRecord` keeps the whole decoded JSON record, every key the Helm
// tool wrote included, so that a record read here can be written back
// without loss; its accessors read the parts the backend shows. Absent or
// mistyped parts read as empty, never as a failure (Helm's own decoder
// leaves them at their zero values too).
//
// Pure functions and values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/time.h"
#include "helm/models.h"

namespace halcyra::helm {

inline constexpr std::string_view kSecretType = "helm.sh/release.v1";
inline constexpr std::string_view kOwnerSelector = "owner=helm";
// Bound of one decompressed record (a Secret holds at most 1 MiB).
inline constexpr size_t kMaxRecordBytes = 64u << 20;

// Helm's own labels of a release Secret, which are not the release's labels.
bool IsSystemLabel(std::string_view key);

// "sh.helm.release.v1.NAME.vREVISION".
std::string ReleaseSecretName(std::string_view name, int64_t revision);

// The leading decimal integer of a text as Helm's label reader takes it:
// leading blanks and one sign allowed; 0 when no digit leads.
int64_t LeadingInt(std::string_view text);

class ReleaseRecord {
 public:
  // REQUIRES: `record` is Helm's JSON record (an object).
  explicit ReleaseRecord(boost::json::object record) : record_(std::move(record)) {}

  const boost::json::object& json() const { return record_; }
  boost::json::object& json() { return record_; }

  std::string Name() const;
  std::string Namespace() const;
  int64_t Version() const;
  bool HasInfo() const;
  std::string Status() const;       // info.status
  std::string Description() const;  // info.description
  std::string Notes() const;        // info.notes
  Time LastDeployed() const;        // info.last_deployed; zero when absent
  std::string Manifest() const;
  bool HasChart() const;
  // chart.metadata, when the record has one.
  const boost::json::object* ChartMetadataJson() const;
  // The chart's default values (chart.values) and the user-supplied values
  // (config); null when absent.
  const boost::json::object* ChartValues() const;
  const boost::json::object* Config() const;
  const boost::json::array* Hooks() const;

 private:
  boost::json::object record_;
};

// The data of a Secret's "release" key as it reaches us: the Kubernetes
// base64 of Helm's base64 text. Decodes both, gunzips when the gzip magic
// leads, and parses the JSON record. Failures (kInvalid) name the step.
Result<ReleaseRecord> DecodeReleaseData(std::string_view secret_data);

// The other way: Helm's text (base64 of the gzip of the JSON record), which
// the Kubernetes Secret then holds as its "release" bytes.
std::string EncodeRelease(const boost::json::object& record);

// One stored revision, as read from its Secret: the labels tell which
// release and revision it claims to hold; the record is decoded on demand.
struct StoredRevision {
  std::string namespace_;
  std::string name;        // label "name"
  std::string status;      // label "status"
  int64_t version = 0;     // label "version"
  std::map<std::string, std::string> labels;  // every label of the Secret
  Time created;            // the Secret's creation time
  std::string data;        // data.release as it came (Kubernetes base64)

  Result<ReleaseRecord> Decode() const { return DecodeReleaseData(data); }
  // The release's own labels: the Secret's without Helm's.
  std::map<std::string, std::string> UserLabels() const;
};

// The labels, namespace, creation time and data of one Secret object.
// Fails with "not a helm release secret" unless its label owner is "helm".
Result<StoredRevision> ReadStoredRevision(const boost::json::value& secret);

// The release summary of a decoded record (the summary rule: name,
// namespace, revision and labels; status, time and description from the
// info part; chart facts from the chart's metadata).
Release SummaryOf(const ReleaseRecord& record, std::map<std::string, std::string> labels);

// The chart's defaults coalesced with the user-supplied values as Helm
// coalesces them: user values win, maps merge key by key, and a user null
// deletes the key.
boost::json::object CoalesceValues(const boost::json::object* chart_values, const boost::json::object* config);

}  // namespace halcyra::helm
