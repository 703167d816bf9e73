/*
 * Cuts INI text into sections of keys that remember the bytes they came from, applies edits, and
 * joins the bytes again. Parse gives each line to one place: a header, a key's raw, the pre text
 * in front of a key, a section's tail, or the lead before the first section. Text walks those
 * places in the same order, so an unedited file comes back byte for byte. A key that was set has
 * an empty raw, and Text writes it from name and value. pre and keys run in parallel, so an edit
 * that adds or drops a key does the same to pre.
 */
#include "cloud/aws/ini.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/strings.h"

namespace halcyra::cloud::aws {
namespace {

constexpr size_t kMaxIniBytes = size_t{64} << 20;

// The '\n' has to go first: "a = 1\r\n" then gives "a = 1". Parse reads this shortened view but
// stores the full line, which keeps CRLF files as they were.
std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A blank line counts as a comment, so the lines Parse goes on with are not empty and front() and
// back() are defined on them.
bool IsComment(std::string_view trimmed) {
  return trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';';
}

void EndLine(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

}  // namespace

Result<IniFile> IniFile::Parse(std::string_view text) {
  IniFile file;
  std::string pending;  // comment and blank lines not yet placed
  Section* section = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;
    std::string_view content = WithoutLineEnd(line);
    std::string_view trimmed = TrimSpace(content);
    bool indented = !content.empty() && (content.front() == ' ' || content.front() == '\t');
    if (IsComment(trimmed)) {
      pending += line;
      continue;
    }
    // Without a key above, as right under a header, an indented line is parsed like an unindented
    // one.
    if (indented && section && !section->keys.empty()) {
      // A nested key or a continued value of the key above.
      Key& key = section->keys.back();
      // Comments between a key and its indented lines become part of raw, so they move or vanish
      // with the key.
      key.raw += section->tail;
      section->tail.clear();
      key.raw += pending;
      pending.clear();
      key.raw += line;
      continue;
    }
    if (trimmed.front() == '[') {
      if (trimmed.back() != ']') return Failf("unclosed section: {}", content);
      std::string_view name = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
      if (name.empty()) return Failf("empty section name: {}", content);
      if (section) {
        section->tail += pending;
      } else {
        file.lead_ += pending;
      }
      pending.clear();
      file.sections_.push_back(Section{std::string(name), std::string(line), {}, {}, {}, false});
      // Taken anew after each push_back, which may move the sections and leave the old pointer
      // dangling.
      section = &file.sections_.back();
      continue;
    }
    size_t delim = trimmed.find_first_of("=:");
    if (delim == std::string_view::npos || delim == 0) {
      return Failf("key-value delimiter not found: {}", content);
    }
    if (!section) {
      file.sections_.push_back(Section{std::string(kIniDefaultSection), {}, {}, {}, {}, true});
      section = &file.sections_.back();
      section->pre.clear();
    }
    // Comments between keys stay in front of the key that follows them.
    std::string before = section->tail + pending;
    section->tail.clear();
    pending.clear();
    section->pre.push_back(std::move(before));
    section->keys.push_back(Key{std::string(TrimSpace(trimmed.substr(0, delim))),
                                std::string(TrimSpace(trimmed.substr(delim + 1))), std::string(line)});
  }
  if (section) {
    section->tail += pending;
  } else {
    file.lead_ += pending;
  }
  return file;
}

Result<IniFile> IniFile::Load(const std::string& path, bool missing_ok) {
  auto bytes = ReadFileLimited(path, kMaxIniBytes);
  if (!bytes) {
    // Other read errors, such as a refused permission, are reported even with missing_ok, so they
    // do not pass for an empty file.
    if (missing_ok && bytes.error().kind() == ErrorKind::kNotFound) return IniFile{};
    return Fail(bytes.error());
  }
  auto file = Parse(*bytes);
  if (!file) return Fail(Error(fmt::format("{}: {}", path, file.error().message()), ErrorKind::kInvalid));
  return file;
}

std::string IniFile::Text() const {
  std::string out = lead_;
  for (const Section& s : sections_) {
    if (!s.implicit) {
      if (!s.header.empty()) {
        out += s.header;
      } else {
        // A new section is set off by one blank line: after "x = 1" without a line end, "\n", "\n"
        // and "[b]\n" follow. At the start of the text nothing is put in front.
        EndLine(out);
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
        out += fmt::format("[{}]\n", s.name);
      }
    }
    for (size_t i = 0; i < s.keys.size(); ++i) {
      out += s.pre[i];
      const Key& k = s.keys[i];
      if (!k.raw.empty()) {
        out += k.raw;
      } else {
        EndLine(out);
        out += fmt::format("{} = {}\n", k.name, k.value);
      }
    }
    out += s.tail;
  }
  return out;
}

const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (const Section& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

IniFile::Section* IniFile::FindMutable(std::string_view section) {
  for (Section& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return false;
  for (const Key& k : s->keys) {
    if (k.name == key) return true;
  }
  return false;
}

// An empty result can also be a key with an empty value; HasKey tells the two apart.
std::string IniFile::Get(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  if (!s) return {};
  for (const Key& k : s->keys) {
    if (k.name == key) return k.value;
  }
  return {};
}

IniFile::Section& IniFile::Ensure(std::string_view section) {
  if (Section* s = FindMutable(section)) return *s;
  // The push_back may move the sections, so references from an earlier Ensure or Find do not
  // outlive it.
  sections_.push_back(Section{std::string(section), {}, {}, {}, {}, false});
  return sections_.back();
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  Section& s = Ensure(section);
  for (Key& k : s.keys) {
    if (k.name == key) {
      // An untouched line keeps its bytes when the value stays the same.
      if (k.value != value) {
        k.value = std::string(value);
        // An empty raw makes Text write the key as one new line, without the indented lines raw
        // held.
        k.raw.clear();
      }
      return;
    }
  }
  s.pre.emplace_back();
  s.keys.push_back(Key{std::string(key), std::string(value), {}});
}

void IniFile::RemoveKey(std::string_view section, std::string_view key) {
  Section* s = FindMutable(section);
  if (!s) return;
  for (size_t i = 0; i < s->keys.size(); ++i) {
    if (s->keys[i].name == key) {
      s->keys.erase(s->keys.begin() + static_cast<ptrdiff_t>(i));
      // The comments in front of the key go with it, and pre[i] keeps belonging to keys[i].
      s->pre.erase(s->pre.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

void IniFile::ClearSection(std::string_view section) {
  Section& s = Ensure(section);
  s.keys.clear();
  s.pre.clear();
}

void IniFile::RemoveSection(std::string_view section) {
  // Has to be read before the erase, after which the last section is another one.
  bool removed_last = !sections_.empty() && sections_.back().name == section;
  std::erase_if(sections_, [&](const Section& s) { return s.name == section; });
  if (removed_last && !sections_.empty()) {
    // A tail of "# c\n\n" becomes "# c\n", and one of "\n" becomes empty.
    std::string& tail = sections_.back().tail;
    while (tail.ends_with("\n\n") || tail == "\n") tail.pop_back();
  }
}

void IniFile::CopyKeys(std::string_view from, std::string_view to) {
  const Section* source = Find(from);
  if (!source) return;
  std::vector<Key> keys = source->keys;  // `to` may grow the vector of sections
  Section& target = Ensure(to);
  for (Key& key : keys) {
    // A key from the end of a file without a final line end gets one here, since other lines may
    // follow the copy.
    if (!key.raw.empty() && !key.raw.ends_with('\n')) key.raw += '\n';
    auto it = std::find_if(target.keys.begin(), target.keys.end(), [&](const Key& k) { return k.name == key.name; });
    if (it != target.keys.end()) {
      *it = std::move(key);
    } else {
      target.pre.emplace_back();
      target.keys.push_back(std::move(key));
    }
  }
}

}  // namespace halcyra::cloud::aws
