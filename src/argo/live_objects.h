// LiveObjects: the live objects that one tree or topology build reads by
// name, read together and remembered for the rest of that build.
//
// An application names most of its objects in a few namespaces, many of a
// kind: when at least kListFrom names are asked for under one resource and
// namespace, that namespace's objects of the resource come from one list and
// every name is answered from it (found, or not found as a Get would say);
// the other names get a Get each. A list that fails (a list refused where a
// Get is allowed, an answer too big) falls back to the Gets. Cluster-wide
// Gets (no namespace) are never replaced by a list: a namespaced resource
// named without a namespace must stay not found.
//
// Thread-safe: Read and Get may be called from several tasks at once. One
// object serves one build (one request) and is then dropped; it keeps every
// object it read until then.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "kube/rest/client.h"

namespace halcyra::argo {

class LiveObjects {
 public:
  // Names under one resource and namespace from which one list replaces
  // their Gets.
  static constexpr size_t kListFrom = 10;

  struct Ref {
    kube::GroupVersionResource gvr;
    std::string namespace_;  // empty: a Get without a namespace
    std::string name;
  };

  explicit LiveObjects(kube::DynamicClient client) : client_(std::move(client)) {}
  LiveObjects(const LiveObjects&) = delete;
  LiveObjects& operator=(const LiveObjects&) = delete;

  const kube::DynamicClient& client() const { return client_; }

  // The objects of `refs`, in their order: what was read before, else read
  // now with at most `at_once` requests in flight (one list per resource
  // and namespace asked for kListFrom times or more, one Get for each other
  // ref). A ref whose reading was skipped because `ctx` ended answers the
  // context's error.
  std::vector<Result<boost::json::value>> Read(const Context& ctx, const std::vector<Ref>& refs, size_t at_once);

  // The object of `ref`: from a list or Get made before (a not-found answer
  // included), else a Get now. Other failures are not remembered: a later
  // call asks again. The error is the Get's, or, for a name missing from a
  // list, the server's NotFound text for it.
  Result<boost::json::value> Get(const Context& ctx, const Ref& ref);

 private:
  using GroupKey = std::tuple<std::string, std::string, std::string, std::string>;  // group, version, resource, ns
  using ObjectKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  struct Listed {
    kube::ObjectList list;  // owns what byName points into
    std::map<std::string, const boost::json::object*, std::less<>> byName;
  };

  static GroupKey GroupOf(const Ref& ref);
  static ObjectKey KeyOf(const Ref& ref);
  // The answer of `ref` from what was read; false when nothing was.
  bool Known(const Ref& ref, Result<boost::json::value>& out) const;
  void Remember(const Ref& ref, const Result<boost::json::value>& got);

  kube::DynamicClient client_;
  mutable std::mutex mu_;  // guards listed_ and got_
  std::map<GroupKey, std::shared_ptr<const Listed>> listed_;
  std::map<ObjectKey, Result<boost::json::value>> got_;  // Gets that found the object or answered NotFound
};

}  // namespace halcyra::argo
