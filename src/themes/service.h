// Service: the theme rules over the storage and the registry client. The
// ids "dark" and "light" always mean the two built-in themes, which are never
// stored: they are answered from GetBuiltInThemes and cannot be deleted.
//
// No state of its own and no lock (the storage's lock is the only one);
// thread-safe as its storage and client are. Calls that reach the registry
// block: make them from worker threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "themes/marketplace.h"
#include "themes/models.h"
#include "themes/storage.h"

namespace halcyra::themes {

// The id of a new custom theme from its display name: spaces and "_" to "-",
// lower case, only a-z 0-9 "-" kept, at most 50 characters; when nothing is
// left, "theme-" and the first 8 hex digits of the name's MD5.
std::string generateThemeID(std::string_view name);

class Service {
 public:
  // REQUIRES: both non-null; they outlive the service.
  Service(std::shared_ptr<Storage> storage, std::shared_ptr<const MarketplaceClient> marketplace)
      : storage_(std::move(storage)), marketplace_(std::move(marketplace)) {}

  // "dark" then "light", fresh times on each call.
  static std::vector<Theme> GetBuiltInThemes();

  // The built-ins, then the stored themes. Error: "failed to get custom
  // themes: %w".
  Result<std::vector<Theme>> ListAllThemes() const;
  // The same list with each theme's reply JSON, for the list route.
  Result<ListedThemes> ListAllThemesForReply() const;
  Result<Theme> GetTheme(const std::string& id) const;
  // Error for a built-in id: "cannot delete built-in theme".
  Status DeleteTheme(const std::string& id) const;
  // Stores the applied choice. Error: "theme not found: %w" around the read.
  Status ApplyTheme(const std::string& id) const;
  Result<ThemeSettings> GetSettings() const { return storage_->GetSettings(); }
  Status SaveSettings(const ThemeSettings& s) const { return storage_->SaveSettings(s); }
  // Limit clamped to 1..100 (0 or less: 50).
  Result<std::vector<MarketplaceTheme>> SearchMarketplaceThemes(const Context& ctx, std::string_view query,
                                                                int64_t limit) const;
  // A stored theme of the same display name is returned without a request;
  // else the package is downloaded, its first declared readable theme
  // converted and saved under generateThemeID(displayName).
  Result<Theme> DownloadAndInstallTheme(const Context& ctx, const MarketplaceTheme& theme) const;

 private:
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<const MarketplaceClient> marketplace_;
};

}  // namespace halcyra::themes
