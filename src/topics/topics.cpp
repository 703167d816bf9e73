/*
 * Formats topic strings and takes items topics apart again. ParseItemsTopic removes the prefix and
 * lets SplitNFromEnd cut the rest from the right, which falls back to SplitN when there are too
 * few separators. The splitters return views into the caller's text, so that text must outlive
 * them; the parser copies its parts into strings of its own.
 */
#include "topics/topics.h"

#include <fmt/format.h>

namespace halcyra::topics {

namespace {

constexpr std::string_view kItemsPrefix = "items:";

std::string_view Underscore(std::string_view part) { return part == "_" ? std::string_view() : part; }

}  // namespace

std::string BuildItemsTopic(std::string_view cluster, std::string_view group, std::string_view version,
                            std::string_view resource, std::string_view ns) {
  return fmt::format("items:{}:{}:{}:{}:{}", cluster, Underscore(group), version, resource, Underscore(ns));
}

std::optional<ItemsTopic> ParseItemsTopic(std::string_view topic) {
  if (!topic.starts_with(kItemsPrefix)) return std::nullopt;
  // "items:a:b:apps:v1:pods:web" has five ":" after the prefix; cutting at the last four gives
  // cluster "a:b", group "apps", version "v1", resource "pods" and namespace "web".
  auto parts = SplitNFromEnd(topic.substr(kItemsPrefix.size()), ":", 5);
  // With fewer than four separators the fallback yields at most four parts, so this test rejects
  // the topic.
  if (parts.size() != 5) return std::nullopt;
  return ItemsTopic{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3]),
                    std::string(parts[4])};
}

std::string BuildCountsTopic(std::string_view cluster) { return fmt::format("counts:{}", cluster); }

std::string BuildDashboardTopic(std::string_view cluster) { return fmt::format("dashboard:{}", cluster); }

std::string BuildHelmReleasesTopic(std::string_view cluster) { return fmt::format("helm:releases:{}", cluster); }

int IndexOf(std::string_view text, std::string_view sep) {
  const size_t pos = text.find(sep);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

std::vector<std::string_view> SplitN(std::string_view text, std::string_view sep, int n) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (int cuts = 0; cuts < n - 1; ++cuts) {
    const int pos = IndexOf(rest, sep);
    if (pos < 0) break;
    parts.push_back(rest.substr(0, static_cast<size_t>(pos)));
    rest = rest.substr(static_cast<size_t>(pos) + sep.size());
  }
  // "a:b:" with n = 5 gives "a" and "b", without an empty third part.
  if (!rest.empty()) parts.push_back(rest);
  return parts;
}

std::vector<std::string_view> SplitNFromEnd(std::string_view text, std::string_view sep, int n) {
  if (n < 2) return {text};
  // An empty separator matches at every position without advancing, so the search below would
  // never end; SplitN's loop is bounded by n.
  if (sep.empty()) return SplitN(text, sep, n);
  std::vector<size_t> found;
  for (size_t from = 0;;) {
    const size_t pos = text.find(sep, from);
    if (pos == std::string_view::npos) break;
    found.push_back(pos);
    from = pos + sep.size();
  }
  const size_t cuts = static_cast<size_t>(n - 1);
  if (found.size() < cuts) return SplitN(text, sep, n);

  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(n));
  size_t start = 0;
  // With five separators found and four cuts this begins at index 1, and `start` is still 0, so
  // the first separator stays inside the first part.
  for (size_t i = found.size() - cuts; i < found.size(); ++i) {
    parts.push_back(text.substr(start, found[i] - start));
    start = found[i] + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace halcyra::topics
