/*
 * Turns a template value into block-style YAML text with the layout, key order and quoting of a Go
 * YAML library. ToYaml hands the value to an Emitter, whose Node method walks maps and lists
 * recursively and sends everything else to Scalar. Scalar picks a preferred style with
 * YamlResolvesToNonString, then falls back to a stricter one when Analyze finds that the text
 * cannot be held by it. The write methods share the column, the indent level and two flags about
 * what was written last, and WriteIndent uses these to decide whether a new line is needed. Each
 * method must therefore leave the flags right for the next one.
 */
#include "helm/template/yaml.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/strings.h"
#include "helm/template/gofmt.h"

namespace halcyra::helm::tmpl {
namespace {

// Columns added per nested level; WriteLiteral also writes this number as a single digit in a
// block header.
constexpr int kBestIndent = 2;
// Column past which a space may be replaced by a line break. Words are not split, so a line can
// still run longer.
constexpr int kBestWidth = 80;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseInt(s, 0, 64) / ParseUint: whether `s` is an integer literal.
bool IsGoInt(std::string_view s) {
  // Only one sign is dropped; a sign with nothing after it is no integer.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::string_view digits = "0123456789";
  // A lone "0" skips the prefix handling and is checked as decimal. "0x1F" leaves "1F" to check
  // against the hex digits, while "08" leaves "8", which is no octal digit, and fails here;
  // IsYamlFloat still accepts it as a number.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') { digits = "0123456789abcdefABCDEF"; s.remove_prefix(2); }
    else if (p == 'o' || p == 'O') { digits = "01234567"; s.remove_prefix(2); }
    else if (p == 'b' || p == 'B') { digits = "01"; s.remove_prefix(2); }
    else { digits = "01234567"; s.remove_prefix(1); }
  }
  // A bare prefix such as "0x" has no digits left and is not a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (digits.find(c) == std::string_view::npos) return false;
  }
  // Out-of-range integers do not parse; they are still no string of digits
  // that YAML reads as a string, since they then match the float form.
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYamlFloat(std::string_view s) {
  // Walks the pattern by hand: ".5", "1." and "1e3" match, while "." and "1e" fail because a
  // required run of digits is empty.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

// Go's strconv.ParseFloat acceptance for texts starting with '.'.
bool ParsesAsFloat(std::string_view s) {
  if (IsYamlFloat(s)) return true;
  return false;
}

// YAML 1.1 timestamps as the library reads them: 4-digit year, '-', then
// one of its layouts (date, or date and time).
bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  // Takes up to max digits and reports whether there were at least min. A surplus digit is left in
  // place and makes the next separator test fail: in "2024-123-01" the month takes "12" and then
  // finds "3" where "-" must stand.
  auto num = [&](size_t min, size_t max) {
    size_t st = i;
    while (i < s.size() && IsDigit(s[i]) && i - st < max) ++i;
    return i - st >= min;
  };
  ++i;
  if (!num(1, 2) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!num(1, 2)) return false;
  // A date alone is enough, so "2024-1-2" is a timestamp. Digit counts are checked, not calendar
  // ranges.
  if (i == s.size()) return true;
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return false;
  ++i;
  if (!num(1, 2) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!num(1, 2) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!num(1, 2)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!num(1, 9)) return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] == '+' || s[i] == '-') {
    ++i;
    if (!num(2, 2) || i >= s.size() || s[i] != ':') return false;
    ++i;
    return num(2, 2) && i == s.size();
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t st = i;
    // A group takes two digits only if the first is 0 to 5, otherwise one. "12:30" matches whole,
    // but in "1:75" the group takes just "7", and the "5" left over fails the final length test.
    if (i < s.size() && s[i] >= '0' && s[i] <= '5' && i + 1 < s.size() && IsDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && IsDigit(s[i])) {
      ++i;
    }
    if (i == st) return false;
    ++groups;
  }
  // Without a colon group the text is an ordinary number and is left to the other tests.
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// UTF-8 code point at i (and its width); invalid bytes read as themselves.
uint32_t RuneAt(std::string_view s, size_t i, size_t& w) {
  // The index must lie inside the text, since the first byte is read before any check.
  unsigned char c = static_cast<unsigned char>(s[i]);
  w = Utf8SequenceLength(s, i);
  if (w <= 1) {
    w = 1;
    return c;
  }
  // The mask strips the length bits of the lead byte, and each further byte adds six bits. For C3
  // A9 the width is 2, the lead gives 3, and 3 * 64 + 0x29 is 0xE9.
  uint32_t cp = c & (0xFF >> (w + 1));
  for (size_t k = 1; k < w; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// A tab is not in these ranges, so text holding one ends up double-quoted and escaped. A line feed
// is, so that multi-line text can still use the literal style.
bool IsPrintable(uint32_t r) {
  return r == 0x0A || (r >= 0x20 && r <= 0x7E) || r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD && r != 0xFEFF) || (r >= 0x10000 && r <= 0x10FFFF);
}
bool IsBreak(uint32_t r) { return r == '\r' || r == '\n' || r == 0x85 || r == 0x2028 || r == 0x2029; }

// Starts out permissive; Analyze only ever clears the permissions.
struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

// Makes one pass over the text, collecting facts about indicators, spaces and breaks, and turns
// them into permitted styles at the end. Double quotes need no flag, as they can hold any text
// through escapes.
Analysis Analyze(std::string_view v) {
  Analysis a;
  if (v.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool preceded_by_ws = true, prev_space = false, prev_break = false;
  // At the start of a line these would read as document markers.
  if (v.size() >= 3 && (v.starts_with("---") || v.starts_with("..."))) block_indicators = true;
  for (size_t i = 0; i < v.size();) {
    size_t w;
    uint32_t r = RuneAt(v, i, w);
    // The end of the text counts as white space, so "a:" is caught just like "a: b". The block
    // below adds the breaks that take more than one byte.
    bool followed_by_ws = i + w >= v.size() || v[i + w] == ' ' || v[i + w] == '\t' ||
                          v[i + w] == '\n' || v[i + w] == '\r';
    {
      size_t w2;
      if (i + w < v.size() && IsBreak(RuneAt(v, i + w, w2))) followed_by_ws = true;
    }
    if (i == 0) {
      switch (r) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':':
          if (followed_by_ws) block_indicators = true;
          break;
        // "- a" would read as a list item, while "-a" is fine as plain text.
        case '-':
          if (followed_by_ws) block_indicators = true;
          break;
        default: break;
      }
    } else {
      // "a: b" would read as a mapping and "a #b" would lose its end as a comment; "a:b" and "a#b"
      // stay plain.
      if (r == ':' && followed_by_ws) block_indicators = true;
      if (r == '#' && preceded_by_ws) block_indicators = true;
    }
    if (!IsPrintable(r)) special = true;
    if (r == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      if (prev_break) break_space = true;
      prev_space = true;
      prev_break = false;
    } else if (IsBreak(r)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (prev_space) space_break = true;
      prev_space = false;
      prev_break = true;
    } else {
      prev_space = false;
      prev_break = false;
    }
    preceded_by_ws = r == ' ' || r == '\t' || IsBreak(r);
    i += w;
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain_allowed = false;
  // A literal block is not used for text that ends in a space.
  if (trailing_space) a.block_allowed = false;
  // A space right after a break, as in "a\n b", still allows a literal block, where indentation is
  // fixed by the block.
  if (break_space) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  // A space right before a break, as in "a \nb", or an unprintable character leaves only double
  // quotes.
  if (space_break || special) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

bool IsLetter(uint32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return r >= 0xAA;  // most runes past ASCII that keys hold are letters
}

// Decodes to code points, so that keys are compared by character and not by byte.
std::vector<uint32_t> Runes(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    out.push_back(RuneAt(s, i, w));
    i += w;
  }
  return out;
}


// Finds the first differing character and decides there. Two letters compare by code point, a
// non-letter sorts before a letter, and digits compare as whole numbers: for "a2" and "a10" the
// runs give 2 and 10, so "a2" comes first.
bool YamlKeyLess(const std::string& as, const std::string& bs) {
  // Keys that read as numbers sort numerically before strings; JSON keys
  // are strings, so only the natural string order applies here.
  auto ar = Runes(as), br = Runes(bs);
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) continue;
    bool al = IsLetter(ar[i]), bl = IsLetter(br[i]);
    if (al && bl) return ar[i] < br[i];
    if (al || bl) return bl;
    auto digit = [](uint32_t r) { return r >= '0' && r <= '9'; };
    int64_t an = 0, bn = 0;
    size_t ai, bi;
    // A zero at the difference may be inside a number that began earlier. In "v100" and "v12" the
    // shared "1" seeds both sums with 1, giving 100 against 12. Without the seed they would be 0
    // and 2, and "v100" would wrongly come first.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && digit(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    for (ai = i; ai < ar.size() && digit(ar[ai]); ++ai) an = an * 10 + (ar[ai] - '0');
    for (bi = i; bi < br.size() && digit(br[bi]); ++bi) bn = bn * 10 + (br[bi] - '0');
    if (an != bn) return an < bn;
    // Equal numbers of different length differ in leading zeros; the shorter goes first, so "a1"
    // precedes "a01".
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Holds the text and layout state of one document. Nodes are to be written in document order, and
// Take, which moves the text out, comes last.
class Emitter {
 public:
  std::string Take() { return std::move(out_); }

  // The mapping_context flag says that the node is the value of a key; it matters only to
  // Sequence, which indents differently there.
  void Node(const Value& v, bool mapping_context) {
    switch (v.kind()) {
      case Value::Kind::kMap:
        // A block mapping without entries would write nothing, and the key would read back as
        // null, so the empty map gets its flow form.
        if (v.as_map().empty()) {
          Indicator("{", true, false, false);
          Indicator("}", false, false, false);
          return;
        }
        Mapping(v.as_map());
        return;
      case Value::Kind::kList:
        if (v.as_list().empty()) {
          Indicator("[", true, false, false);
          Indicator("]", false, false, false);
          return;
        }
        Sequence(v.as_list(), mapping_context);
        return;
      case Value::Kind::kObject: {
        // Written as its JSON form, as Helm's YAML goes through JSON.
        auto as = v.as_object().AsValue();
        Node(as ? *as : Value(Map{}), mapping_context);
        return;
      }
      default:
        Scalar(v, false);
    }
  }

 private:
  void Put(char c) {
    out_.push_back(c);
    ++column_;
  }
  // Resets only the column; callers set the two flags themselves where they need to.
  void PutBreak() {
    out_.push_back('\n');
    column_ = 0;
  }
  // One rune of `s` at i.
  void Write(std::string_view s, size_t& i) {
    // The column counts characters, not bytes, so the wrapping width does not depend on the
    // encoding. An invalid byte is copied alone.
    size_t w = Utf8SequenceLength(s, i);
    if (w == 0) w = 1;
    out_.append(s.substr(i, w));
    ++column_;
    i += w;
  }
  // Moves to the current indent, starting a new line only if this one already has content. After
  // "- " items begin, a nested map finds column 1, indent 2 and indention_ still true, so one
  // space is added and the first key follows as "- a: 1". For the second key indention_ is false,
  // and a break is written.
  void WriteIndent() {
    int indent = indent_ < 0 ? 0 : indent_;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
    while (column_ < indent) Put(' ');
    whitespace_ = true;
    indention_ = true;
  }
  void Indicator(std::string_view ind, bool need_ws, bool is_ws, bool is_indention) {
    if (need_ws && !whitespace_) Put(' ');
    for (char c : ind) Put(c);
    whitespace_ = is_ws;
    // An indicator can keep the flag but not raise it. Only "-" keeps it, which lets a nested map
    // or list start on the same line.
    indention_ = indention_ && is_indention;
  }
  // Saves the old level even when it stays unchanged, so each call needs exactly one PopIndent.
  // From the root level of -1, block collections go to 0 and scalars to 2.
  void IncreaseIndent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }
  void PopIndent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void Mapping(const Map& m) {
    IncreaseIndent(false, false);
    // The library's natural key order.
    std::vector<const std::pair<const std::string, Value>*> items;
    // Pointers avoid copying whole subtrees; they hold as long as the map is not changed.
    for (const auto& kv : m) items.push_back(&kv);
    // The map iterates in byte order, which puts "a10" before "a2", so the entries are sorted
    // again.
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return YamlKeyLess(a->first, b->first); });
    for (auto* kv : items) {
      WriteIndent();
      // Set only while the key is written, so that a long key is not folded over several lines.
      simple_key_ = true;
      Scalar(Value(kv->first), true);
      simple_key_ = false;
      // No space follows the colon here. A scalar adds its own, and a nested block starts a new
      // line, so no trailing space is left.
      Indicator(":", false, false, false);
      Node(kv->second, true);
    }
    PopIndent();
  }

  void Sequence(const List& l, bool mapping_context) {
    // A list that is the value of a key keeps the key's indent, so its dashes stand directly below
    // the key. A list inside a list is indented by one more step.
    IncreaseIndent(false, mapping_context && !indention_);
    for (const Value& e : l) {
      WriteIndent();
      Indicator("-", true, false, true);
      Node(e, false);
    }
    PopIndent();
  }

  // Chooses text and preferred style by kind, then corrects the style. The fallback runs plain to
  // single to double, and literal to double, so the checks below must stay in that order.
  void Scalar(const Value& v, bool key) {
    std::string text;
    Style style = Style::kPlain;
    switch (v.kind()) {
      case Value::Kind::kNil: text = "null"; break;
      case Value::Kind::kBool: text = v.as_bool() ? "true" : "false"; break;
      case Value::Kind::kInt: text = std::to_string(v.as_int()); break;
      case Value::Kind::kFloat: {
        double d = v.as_float();
        // NaN and the infinities need their YAML spellings, so they are handled before the
        // whole-number test.
        if (std::isnan(d)) text = ".nan";
        else if (std::isinf(d)) text = d > 0 ? ".inf" : "-.inf";
        else if (d == std::floor(d) && std::fabs(d) < 1e21) {
          // JSON writes it without a fraction, so it reads back as an integer.
          if (std::fabs(d) < 9.2e18) text = std::to_string(static_cast<int64_t>(d));
          else text = FormatFloat(d, 'f', 0);
        } else {
          text = FormatFloat(d, 'g', -1);
        }
        break;
      }
      case Value::Kind::kString: {
        text = v.as_string();
        // Strings such as "true" or "1.10" would read back as a bool or a float, so they are
        // quoted to stay strings.
        bool plain_ok = !YamlResolvesToNonString(text);
        if (text.find('\n') != std::string::npos) style = Style::kLiteral;
        else if (plain_ok) style = Style::kPlain;
        else style = Style::kDouble;
        break;
      }
      default: text = PrintValue(v); break;
    }
    Analysis a = Analyze(text);
    // A key must fit on one line, so its breaks are written as escapes.
    if (key && a.multiline) style = Style::kDouble;
    if (style == Style::kPlain) {
      if (!a.block_plain_allowed) style = Style::kSingle;
      if (text.empty() && key) style = Style::kSingle;
    }
    if (style == Style::kSingle && !a.single_quoted_allowed) style = Style::kDouble;
    if (style == Style::kLiteral && (!a.block_allowed || key)) style = Style::kDouble;

    // Wrapped lines and literal lines must be indented deeper than the parent, so the scalar gets
    // a level of its own.
    IncreaseIndent(true, false);
    bool allow_breaks = !simple_key_;
    switch (style) {
      case Style::kPlain: WritePlain(text, allow_breaks); break;
      case Style::kSingle: WriteSingle(text, allow_breaks); break;
      case Style::kDouble: WriteDouble(text, allow_breaks); break;
      case Style::kLiteral: WriteLiteral(text); break;
    }
    PopIndent();
  }

  void WritePlain(std::string_view v, bool allow_breaks) {
    if (!whitespace_) Put(' ');
    bool spaces = false, breaks = false;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == ' ') {
        // A break replaces a single space, since a reader folds one line break back into one
        // space. Next to another space this would lose characters, so runs of spaces are kept on
        // the line.
        if (allow_breaks && !spaces && column_ > kBestWidth && !(i + 1 < v.size() && v[i + 1] == ' ')) {
          WriteIndent();
          ++i;
        } else {
          Write(v, i);
        }
        spaces = true;
      } else {
        if (breaks) WriteIndent();
        Write(v, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    // Tells the next writer that a space or a new line has to come first.
    whitespace_ = false;
    indention_ = false;
  }

  void WriteSingle(std::string_view v, bool allow_breaks) {
    Indicator("'", true, false, false);
    bool spaces = false;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == ' ') {
        // Spaces at either end of the text are not replaced, because white space around a fold is
        // dropped on reading.
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < v.size() - 1 &&
            !(i + 1 < v.size() && v[i + 1] == ' ')) {
          WriteIndent();
          ++i;
        } else {
          Write(v, i);
        }
        spaces = true;
      } else {
        // Inside single quotes a quote is escaped by doubling it, so it's: x becomes 'it''s: x'.
        if (v[i] == '\'') Put('\'');
        Write(v, i);
        indention_ = false;
        spaces = false;
      }
    }
    Indicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void WriteDouble(std::string_view v, bool allow_breaks) {
    bool spaces = false;
    Indicator("\"", true, false, false);
    for (size_t i = 0; i < v.size();) {
      size_t w;
      uint32_t r = RuneAt(v, i, w);
      // Breaks are escaped although some of them count as printable; written raw, they would be
      // folded when read.
      if (!IsPrintable(r) || r == 0xFEFF || IsBreak(r) || r == '"' || r == '\\') {
        i += w;
        Put('\\');
        switch (r) {
          case 0x00: Put('0'); break;
          case 0x07: Put('a'); break;
          case 0x08: Put('b'); break;
          case 0x09: Put('t'); break;
          case 0x0A: Put('n'); break;
          case 0x0B: Put('v'); break;
          case 0x0C: Put('f'); break;
          case 0x0D: Put('r'); break;
          case 0x1B: Put('e'); break;
          case 0x22: Put('"'); break;
          case 0x5C: Put('\\'); break;
          case 0x85: Put('N'); break;
          case 0xA0: Put('_'); break;
          case 0x2028: Put('L'); break;
          case 0x2029: Put('P'); break;
          default: {
            int digits;
            if (r <= 0xFF) { Put('x'); digits = 2; }
            else if (r <= 0xFFFF) { Put('u'); digits = 4; }
            else { Put('U'); digits = 8; }
            // Writes the hex digits from the highest down. For 0x7F there are two digits: the
            // shift by 4 gives 7, the shift by 0 gives 15, and the result is \x7F.
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) {
              int d = (r >> k) & 0xF;
              Put(static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10));
            }
          }
        }
        spaces = false;
      } else if (r == ' ') {
        if (allow_breaks && !spaces && column_ > kBestWidth && i > 0 && i < v.size() - 1) {
          WriteIndent();
          // White space at the start of a continued line is dropped on reading, so a second space
          // is protected by a backslash. The next round of the loop writes that space itself.
          if (i + 1 < v.size() && v[i + 1] == ' ') Put('\\');
          ++i;
        } else {
          Write(v, i);
        }
        spaces = true;
      } else {
        Write(v, i);
        spaces = false;
      }
    }
    Indicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  // Writes the text unescaped, so callers must first make sure that Analyze allows a block.
  void WriteLiteral(std::string_view v) {
    Indicator("|", true, false, false);
    // A reader takes the block's indent from its first non-empty line. A leading space or break
    // would mislead it, so the indent is stated, as in "|2".
    if (!v.empty() && (v[0] == ' ' || v[0] == '\n')) {
      Indicator(std::string(1, static_cast<char>('0' + kBestIndent)), false, false, false);
    }
    // Chomping: "-" without a final break, "+" with more than one.
    char chomp = 0;
    // "a\nb" gives "|-", "a\n" gives "|" and "a\n\n" gives "|+". The size test for a lone break
    // keeps the index of the second-last character from going below zero.
    if (v.empty() || v.back() != '\n') {
      chomp = '-';
    } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
      chomp = '+';
    }
    if (chomp) Indicator(std::string(1, chomp), false, false, false);
    PutBreak();
    // With both flags set at column 0, the next WriteIndent only adds spaces and no second line
    // break.
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (size_t i = 0; i < v.size();) {
      if (v[i] == '\n') {
        // Blank lines get no indentation, because WriteIndent waits for the next line that has
        // text.
        PutBreak();
        ++i;
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) WriteIndent();
        Write(v, i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  std::string out_;
  // Characters written since the last line break.
  int column_ = 0;
  // A level of -1 means that no collection or scalar has been entered yet.
  int indent_ = -1;
  std::vector<int> indents_;
  // True if no separating space is needed before the next indicator or plain text.
  bool whitespace_ = true;
  // True while the line holds nothing but indentation and list dashes.
  bool indention_ = true;
  bool simple_key_ = false;
};

}  // namespace

// Tells whether the unquoted text would be read as null, a bool, a number or a timestamp; empty
// text reads as null.
bool YamlResolvesToNonString(std::string_view s) {
  if (s.empty()) return true;
  static const char* const kWords[] = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON",
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF",
      "~", "null", "Null", "NULL", ".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF",
      "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  char c = s[0];
  // Most strings leave here after a look at the first character. A word added to the table must
  // have its first character covered by this test, or it will not be found.
  bool hinted = IsDigit(c) || c == '+' || c == '-' || c == '.' ||
                std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos;
  if (!hinted) return false;
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  if (c == '.') return ParsesAsFloat(s);
  if (IsDigit(c) || c == '+' || c == '-') {
    // Runs on the text as given, before underscores are removed.
    if (IsTimestamp(s)) return true;
    // YAML 1.1 allows underscores in numbers, so "1_000" is tested as "1000" and counts as an
    // integer.
    std::string plain;
    for (char ch : s) {
      if (ch != '_') plain.push_back(ch);
    }
    if (IsGoInt(plain)) return true;
    if (IsYamlFloat(plain)) return true;
    // Uses the original text, as this pattern handles underscores itself.
    if (IsBase60Float(s)) return true;
  }
  return false;
}

// The emitter starts new lines before entries and not after them, so the closing line break is
// added here.
std::string ToYaml(const Value& v) {
  Emitter e;
  e.Node(v, false);
  std::string out = e.Take();
  out.push_back('\n');
  return out;
}

}  // namespace halcyra::helm::tmpl
