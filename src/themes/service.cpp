/*
 * Puts the two built-in themes in front of the storage and installs themes from the registry.
 * Reads, deletions and applying test for a built-in id before they reach the storage. An install
 * looks for a stored theme of the same name, then downloads, extracts, validates, converts and
 * saves, and stops at the first step that fails.
 */
#include "themes/service.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "logger/logger.h"
#include "themes/extractor.h"

namespace halcyra::themes {
namespace {

bool IsBuiltInID(std::string_view id) { return id == "dark" || id == "light"; }

Theme BuiltIn(std::string id, std::string name, const char* primary, const char* secondary, const char* text,
              const char* accent) {
  Theme t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.type = std::string(kThemeTypeBuiltIn);
  t.colors = {{"primary", primary}, {"secondary", secondary}, {"text", text}, {"accent", accent}};
  t.createdAt = Time::NowLocal();
  t.updatedAt = Time::NowLocal();
  return t;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  // Two digits a byte keep leading zeros (0x0a gives "0a"), so MD5's 16 bytes make 32 characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

// "Night_Owl (Light)" gives "night-owl-light": "_" and the space become "-", the brackets are
// dropped. The limit of 50 counts kept characters, not those read. Bytes outside ASCII are dropped
// too, so a name wholly in another script takes the MD5 form, while "---" counts as non-empty and
// stays.
std::string generateThemeID(std::string_view name) {
  std::string id;
  for (char c : name) {
    if (id.size() == 50) break;
    char lower = c == ' ' || c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-') id += lower;
  }
  if (!id.empty()) return id;
  return "theme-" + Md5Hex(name).substr(0, 8);
}

// GetTheme picks from this list by position, so "dark" must stay at 0 and "light" at 1.
std::vector<Theme> Service::GetBuiltInThemes() {
  std::vector<Theme> themes;
  themes.push_back(BuiltIn("dark", "Default (Dark)", "#1e1e1e", "#252526", "#cccccc", "#007acc"));
  themes.push_back(BuiltIn("light", "Default (Light)", "#ffffff", "#f3f3f3", "#333333", "#0066cc"));
  return themes;
}

Result<std::vector<Theme>> Service::ListAllThemes() const {
  auto stored = storage_->ListThemes();
  if (!stored) return Fail(Error::Wrap("failed to get custom themes", stored.error()));
  std::vector<Theme> all = GetBuiltInThemes();
  all.reserve(all.size() + stored->size());
  for (auto& t : *stored) all.push_back(std::move(t));
  return all;
}

Result<ListedThemes> Service::ListAllThemesForReply() const {
  auto stored = storage_->ListThemesForReply();
  if (!stored) return Fail(Error::Wrap("failed to get custom themes", stored.error()));
  ListedThemes all;
  // The 2 stands for the built-ins. Their JSON is made on each call because their times are fresh;
  // for stored themes only pointers move.
  all.reserve(2 + stored->size());
  for (auto& t : GetBuiltInThemes()) all.push_back(MakeListedTheme(std::move(t)));
  for (auto& t : *stored) all.push_back(std::move(t));
  return all;
}

Result<Theme> Service::GetTheme(const std::string& id) const {
  if (IsBuiltInID(id)) return GetBuiltInThemes()[id == "dark" ? 0 : 1];
  return storage_->GetTheme(id);
}

Status Service::DeleteTheme(const std::string& id) const {
  if (IsBuiltInID(id)) return Fail("cannot delete built-in theme", ErrorKind::kInvalid);
  return storage_->DeleteTheme(id);
}

Status Service::ApplyTheme(const std::string& id) const {
  // Reading the theme first keeps an unknown id out of the settings. A built-in's id doubles as
  // the mode ("light"); a custom theme "night-owl" is saved as mode "custom" with its id beside
  // it.
  auto theme = GetTheme(id);
  if (!theme) return Fail(Error::Wrap("theme not found", theme.error()));
  ThemeSettings settings;
  if (theme->type == kThemeTypeBuiltIn) {
    settings.currentMode = id;
  } else {
    settings.currentMode = "custom";
    settings.currentCustomTheme = id;
  }
  return storage_->SaveSettings(settings);
}

Result<std::vector<MarketplaceTheme>> Service::SearchMarketplaceThemes(const Context& ctx, std::string_view query,
                                                                       int64_t limit) const {
  // Clamped while still 64 bits wide: 4294967297 becomes 100, where an earlier cast to int would
  // have made it 1.
  if (limit <= 0) limit = 50;
  if (limit > 100) limit = 100;
  if (!query.empty()) return marketplace_->SearchThemesByName(ctx, query, static_cast<int>(limit));
  return marketplace_->GetPopularThemes(ctx, static_cast<int>(limit));
}

Result<Theme> Service::DownloadAndInstallTheme(const Context& ctx, const MarketplaceTheme& m) const {
  auto stored = storage_->ListThemes();
  if (!stored) {
    // A failed listing only loses the shortcut for installed themes; the install goes on.
    logger::Logf("Warning: failed to check existing themes: {}", stored.error().message());
  } else {
    for (auto& t : *stored) {
      if (t.name == m.displayName) return std::move(t);
    }
  }
  logger::Logf("Downloading theme from: {}", m.downloadUrl);
  auto bytes = marketplace_->DownloadTheme(ctx, m.downloadUrl);
  if (!bytes) return Fail(Error::Wrap("failed to download theme", bytes.error()));
  auto themes = ExtractThemesFromVSIX(*bytes);
  if (!themes) return Fail(Error::Wrap("failed to extract theme from VSIX", themes.error()));
  if (themes->empty()) return Fail("no themes found in VSIX file");
  const VSCodeTheme& first = themes->front();
  if (!ValidateTheme(&first)) return Fail("invalid theme format", ErrorKind::kInvalid);
  Theme theme = ConvertVSCodeTheme(first);
  // The registry's display name replaces the package's own, since the check at the top compares
  // stored names with it on the next install.
  theme.name = m.displayName;
  theme.id = generateThemeID(m.displayName);
  // SaveTheme also sets the times in `theme`, so the returned record carries them.
  if (auto st = storage_->SaveTheme(theme); !st) return Fail(Error::Wrap("failed to save theme", st.error()));
  logger::Logf("Successfully installed theme: {}", theme.name);
  return theme;
}

}  // namespace halcyra::themes
