/*
 * Turns the bytes of an extension package into theme records. ExtractThemesFromVSIX opens the
 * archive over the caller's buffer, indexes the entry names and reads the manifest through
 * ReadEntry and ReadManifest, then takes each declared path through ThemeEntryName, ReadEntry,
 * cleanJSONContent and VSCodeTheme::Decode. A failure up to and including the manifest ends the
 * call with an error, while a declared theme that cannot be read is left out. ValidateTheme and
 * ConvertVSCodeTheme work on one decoded theme and are not called during extraction.
 */
#include "themes/extractor.h"

#include <zip.h>

#include <memory>
#include <unordered_map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/json_reader.h"
#include "common/strings.h"

namespace halcyra::themes {
namespace {


struct ArchiveCloser {
  // Discarding closes the archive without writing anything back, and releases the source the
  // archive took over when it was opened.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Uses up the error: its text belongs to it, so the text is copied out before zip_error_fini
// releases it.
std::string ZipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Reads one entry whole, refusing more than `cap` inflated bytes.
Result<std::string> ReadEntry(zip_t* archive, zip_uint64_t index, size_t cap, bool* open_failed) {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
  // Only a failed open sets the flag and nothing here clears it, so a caller that wants to tell
  // the two failures apart must pass it in as false.
  if (!file) {
    *open_failed = true;
    return Fail(zip_error_strerror(zip_get_error(archive)));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buf, sizeof(buf));
    if (n < 0) return Fail(zip_error_strerror(zip_file_get_error(file.get())));
    if (n == 0) return out;
    // Tested before the append, so `out` never grows past `cap`. With a cap of 5242880, eighty
    // full reads of 65536 bytes fit exactly and one further byte fails.
    if (out.size() + static_cast<size_t>(n) > cap) {
      return Failf("entry inflates past the limit of {} bytes", cap);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

struct ManifestTheme {
  std::string label, id, path;
};

// A null document, or one without "contributes" or "themes", gives an empty list, which the caller
// reports as no themes found. A value of the wrong type fails the whole manifest.
Result<std::vector<ManifestTheme>> ReadManifest(std::string_view text) {
  auto doc = ParseDocument(text);
  if (!doc) return Fail(doc.error());
  std::vector<ManifestTheme> themes;
  if (doc->is_null()) return themes;
  if (!doc->is_object()) return JsonFieldReader::TypeError(kGoStructStyle, *doc, "", "themes.PackageJSON");
  JsonFieldReader top(doc->get_object(), "PackageJSON", kGoStructStyle);
  const auto* contributes = top.Get("contributes");
  if (!contributes) return themes;
  if (!contributes->is_object()) return top.TypeError(*contributes, top.Where("contributes"), "struct { Themes ... }");
  JsonFieldReader c(contributes->get_object(), "PackageJSON.contributes", kGoStructStyle);
  const auto* list = c.Get("themes");
  if (!list) return themes;
  if (!list->is_array()) return c.TypeError(*list, c.Where("themes"), "[]struct { Label string ... }");
  for (const auto& item : list->get_array()) {
    ManifestTheme t;
    if (item.is_object()) {
      JsonFieldReader f(item.get_object(), "PackageJSON.contributes.themes", kGoStructStyle);
      Status st = f.String("label", t.label);
      if (st) st = f.String("id", t.id);
      if (st) st = f.String("path", t.path);
      if (!st) return Fail(st.error());
    } else if (!item.is_null()) {
      return c.TypeError(item, c.Where("themes"), "struct { Label string ... }");
    }
    // A null item is kept as a theme with empty fields, so it still counts when the caller tests
    // whether the list is empty.
    themes.push_back(std::move(t));
  }
  return themes;
}

RE2::Options Latin1() {
  RE2::Options o;
  // Each byte counts as one character, so the patterns also match in text that is not valid UTF-8.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace

Result<VSCodeTheme> VSCodeTheme::Decode(std::string_view text) {
  // Each read runs only when the one before it succeeded, so the first bad field decides the
  // error.
  return DecodeRecordText<VSCodeTheme>(text, "VSCodeTheme", [](const JsonFieldReader& f, VSCodeTheme& theme) -> Status {
    Status st = f.String("name", theme.name);
    if (st) st = f.String("type", theme.type);
    if (st) st = ReadPalette(f, theme.colors, theme.tokenColors, theme.semantic);
    return st;
  });
}

std::string cleanJSONContent(std::string_view text) {
  static const RE2 kLineComment("//.*$", Latin1());
  static const RE2 kBlockComment(R"(/\*[\s\S]*?\*/)", Latin1());
  static const RE2 kTrailingComma(R"(,(\s*[}\]]))", Latin1());
  std::string s(text);
  RE2::GlobalReplace(&s, kLineComment, "");
  RE2::GlobalReplace(&s, kBlockComment, "");
  RE2::GlobalReplace(&s, kTrailingComma, "\\1");
  return s;
}

std::string ThemeEntryName(std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  std::string joined = CleanPath(std::string("extension/") + std::string(path));
  // The prefix is tested after cleaning, since before it every path has it. "./themes/a.json"
  // gives "extension/themes/a.json", while "../a.json" cleans to "a.json" and is refused.
  if (!joined.starts_with("extension/")) return "";
  return joined;
}

Result<std::vector<VSCodeTheme>> ExtractThemesFromVSIX(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller, and libzip reads from it directly, so
  // `bytes` must stay valid until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return Fail(Error::Wrap("failed to open VSIX archive", Error(ZipErrorText(&error))));
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // The archive owns the source only after a successful open; on failure it must be freed here.
    zip_source_free(source);
    return Fail(Error::Wrap("failed to open VSIX archive", Error(ZipErrorText(&error))));
  }
  zip_error_fini(&error);
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The negative count is caught first, because the cast would turn it into a huge number.
  if (count < 0 || static_cast<size_t>(count) > kMaxVsixEntries) {
    return Fail(Error::Wrap("failed to open VSIX archive",
                            Error(fmt::format("archive holds {} entries, more than the limit of {}", count,
                                              kMaxVsixEntries))));
  }
  // The first entry of each name, in archive order.
  std::unordered_map<std::string_view, zip_uint64_t> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // emplace ignores a name that is already present, which keeps the first entry. The keys point
    // into names owned by the archive, so the map must not outlive it.
    if (name) entries.emplace(name, static_cast<zip_uint64_t>(i));
  }
  auto manifest_entry = entries.find("extension/package.json");
  if (manifest_entry == entries.end()) return Fail("invalid VSIX: no package.json found");
  bool open_failed = false;
  auto manifest_text = ReadEntry(archive.get(), manifest_entry->second, kMaxVsixEntryBytes, &open_failed);
  if (!manifest_text) {
    return Fail(Error::Wrap(open_failed ? "failed to open package.json" : "failed to read package.json",
                            manifest_text.error()));
  }
  auto manifest = ReadManifest(*manifest_text);
  if (!manifest) return Fail(Error::Wrap("failed to parse package.json", manifest.error()));
  if (manifest->empty()) return Fail("no themes found in VSIX");

  std::vector<VSCodeTheme> themes;
  for (const auto& declared : *manifest) {
    std::string name = ThemeEntryName(declared.path);
    // From here on a failure skips just the one theme, so the result can be empty and still be a
    // success.
    if (name.empty()) continue;
    auto entry = entries.find(name);
    if (entry == entries.end()) continue;
    auto text = ReadEntry(archive.get(), entry->second, kMaxVsixEntryBytes, &open_failed);
    if (!text) continue;
    // Only theme files are cleaned; the manifest above has to parse as it stands.
    auto theme = VSCodeTheme::Decode(cleanJSONContent(*text));
    if (!theme) continue;
    if (theme->name.empty()) {
      theme->name = !declared.label.empty() ? declared.label : !declared.id.empty() ? declared.id : "Untitled Theme";
    }
    themes.push_back(std::move(*theme));
  }
  return themes;
}

bool ValidateTheme(const VSCodeTheme* theme) { return theme && !theme->name.empty() && !theme->colors.empty(); }

Theme ConvertVSCodeTheme(const VSCodeTheme& t) {
  Theme theme;
  // ASCII is tested by hand, independent of the locale. "One Dark+ Pro" becomes "one-dark-pro":
  // the plus is dropped and each space becomes its own dash.
  for (char c : t.name) {
    char lower = c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-') theme.id += lower;
  }
  theme.name = t.name;
  theme.type = std::string(kThemeTypeCustom);
  theme.colors = t.colors;
  theme.tokenColors = t.tokenColors;
  theme.semantic = t.semantic;
  return theme;
}

}  // namespace halcyra::themes
