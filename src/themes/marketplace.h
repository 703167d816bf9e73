// MarketplaceClient: the theme registry (Open VSX) client. Searches colour
// themes and downloads extension packages (VSIX).
//
// A download address comes from the client of our HTTP API, so it is held to
// the registry: only an https address of the registry's own origin (scheme,
// host and port of the base URL) is fetched, redirects are followed only to
// https addresses (at most 10), and a body past the download cap is refused.
// Each request, body included, ends after the time-out (30 s).
//
// Holds no mutable state; thread-safe. Calls block: make them from worker
// threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"

namespace halcyra::kube {
class CurlEngine;
}

namespace halcyra::themes {

// The registry's API base address the process uses unless
// HALCYRA_THEME_REGISTRY_URL names another.
inline constexpr std::string_view kDefaultRegistryURL = "https://open-vsx.org/api";
inline constexpr size_t kMaxDownloadBytes = size_t{50} << 20;

// One extension of a search reply.
struct OpenVSXExtension {
  std::string name, displayName, ns, version;
  int64_t downloadCount = 0;
  std::string description;
  boost::json::object files;
};

// One search result as our API returns it.
struct MarketplaceTheme {
  std::string name, displayName, ns, version, downloadUrl;
  int64_t downloads = 0;
  std::string description;  // omitted when empty
  std::string publisher;    // omitted when empty

  void ToJson(JsonWriter& w) const;
  // Reads the record from a JSON value (null: an empty record).
  static Result<MarketplaceTheme> FromJson(const boost::json::value& v);
};

struct MarketplaceOptions {
  // Extra trust roots (PEM) for the registry's TLS; empty: the system store.
  std::string ca_pem;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  size_t max_download = kMaxDownloadBytes;
  kube::CurlEngine* engine = nullptr;  // null: the process's engine
};

class MarketplaceClient {
 public:
  // `baseURL` without a trailing "/" (one is dropped).
  explicit MarketplaceClient(std::string baseURL, MarketplaceOptions options = {});

  // Errors: "failed to search themes: %w", "search request failed with
  // status: %d", "failed to read response body: %w", "failed to parse
  // search response: %w".
  Result<std::vector<MarketplaceTheme>> SearchThemes(const Context& ctx, std::string_view query, int size,
                                                     std::string_view sortBy) const;
  // A trimmed non-empty name by relevance, else the most downloaded.
  Result<std::vector<MarketplaceTheme>> SearchThemesByName(const Context& ctx, std::string_view name, int size) const;
  Result<std::vector<MarketplaceTheme>> GetPopularThemes(const Context& ctx, int size) const;
  // The package bytes. Errors: "failed to download theme: %w" (a refused
  // address or redirect among them), "download failed with status: %d",
  // "failed to read download data: %w".
  Result<std::string> DownloadTheme(const Context& ctx, const std::string& url) const;

  // files.download when it is a non-empty text, else the registry's file
  // address of the extension's version.
  std::string buildDownloadURL(const OpenVSXExtension& extension) const;
  // The search's query string: keys sorted, values form-escaped.
  static std::string SearchQuery(std::string_view query, int size, std::string_view sortBy);

  const std::string& baseURL() const { return baseURL_; }

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // GET with redirects (only to https when `https_only`) and a body cap.
  // Transport failures read `Get "URL": cause`; a failure while reading the
  // body (a body past `limit` among them) sets `read_failed`.
  Result<Answer> Get(const Context& ctx, const std::string& url, bool https_only, size_t limit,
                     bool* read_failed) const;

  std::string baseURL_;
  MarketplaceOptions options_;
};

}  // namespace halcyra::themes
