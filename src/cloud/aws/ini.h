// The INI files the AWS tools share (~/.aws/config, ~/.aws/credentials):
// read, edited and written back so that every line we do not change keeps
// its bytes (comments, blank lines, key order, spacing, the indented keys of
// a sub-section such as "s3 =" followed by "  max_concurrent_requests = 10").
//
// Layout as the AWS tools read it: "[name]" opens a section; "key = value"
// (or "key: value") sets a key; lines starting with '#' or ';' are
// comments; an indented line after a key belongs to that key (a nested
// sub-section or a continued value). Keys before the first section go into
// the implicit section "DEFAULT". Names are compared exactly.
//
// IniFile is a plain value; thread-compatible.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halcyra::cloud::aws {

inline constexpr std::string_view kIniDefaultSection = "DEFAULT";

class IniFile {
 public:
  struct Key {
    std::string name;
    std::string value;  // trimmed; the first line's value only
    // The lines as read (the key's line and its indented lines, each with
    // its line ending), empty once the key was set by us.
    std::string raw;
  };
  struct Section {
    std::string name;
    std::string header;            // the "[name]" line as read, empty for new ones
    std::vector<std::string> pre;  // comment and blank lines in front of each key, per key
    std::vector<Key> keys;
    std::string tail;              // comment and blank lines after the last key
    bool implicit = false;         // the "DEFAULT" keys before any header
  };

  // Parses `text`. Errors: "unclosed section: LINE" for a "[" line without
  // "]", "key-value delimiter not found: LINE" for a line that is neither a
  // section, a key, a comment nor an indented continuation, "empty section
  // name: LINE" for "[]".
  static Result<IniFile> Parse(std::string_view text);
  // Reads and parses a file. A missing file is an empty file when
  // `missing_ok`, else the read error (kind kNotFound). Parse errors read
  // "PATH: <reason>".
  static Result<IniFile> Load(const std::string& path, bool missing_ok);

  // The text: unchanged lines as read, changed or new ones as "key = value".
  std::string Text() const;

  // Sections in file order (a name may occur more than once).
  const std::vector<Section>& sections() const { return sections_; }
  // The first section of that name, or null.
  const Section* Find(std::string_view section) const;
  bool HasSection(std::string_view section) const { return Find(section) != nullptr; }
  // Whether the section holds the key (whatever its value).
  bool HasKey(std::string_view section, std::string_view key) const;
  // The key's value; empty when the section or the key is missing.
  std::string Get(std::string_view section, std::string_view key) const;

  // Sets the key in the first section of that name; the section is created
  // at the end when missing, a new key goes after the section's last key.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // Removes the key (and its indented lines). No-op when absent.
  void RemoveKey(std::string_view section, std::string_view key);
  // Removes every key of the section, creating it when missing.
  void ClearSection(std::string_view section);
  // Removes every section of that name (and the blank lines that
  // separated a removed last section from the one before).
  void RemoveSection(std::string_view section);
  // Copies every key of `from` into `to` (created when missing) with its
  // lines as read: a key of the same name is replaced, others are appended.
  void CopyKeys(std::string_view from, std::string_view to);
  // The section, created at the end when missing.
  Section& Ensure(std::string_view section);

 private:
  Section* FindMutable(std::string_view section);
  // Bytes before the first section header that belong to no section
  // (comments only; keys there form the "DEFAULT" section).
  std::vector<Section> sections_;
  std::string lead_;
};

}  // namespace halcyra::cloud::aws
