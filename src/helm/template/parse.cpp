/*
 * Turns template source into syntax trees in two passes: a lexer cuts the whole text into tokens,
 * then a recursive-descent parser walks them by index and builds nodes. Parse copies the text into
 * shared storage that the trees keep, so a node's byte position can later be turned into a line
 * and column. The main template is the first tree in the result, and each define or block body is
 * appended as its own tree when its end is reached. Lexing errors travel as a final token, and
 * syntax errors as an internal exception that Parse turns into an error result.
 */
#include "helm/template/parse.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/strings.h"

namespace halcyra::helm::tmpl {
namespace {

enum class Tok : uint8_t {
  kError, kEOF, kText, kLeftDelim, kRightDelim, kSpace, kIdentifier, kField, kVariable,
  kString, kRawString, kChar, kNumber, kBool, kNil, kDot, kPipe, kLeftParen, kRightParen,
  kAssign, kDeclare, kComma,
  // keywords
  kBlock, kBreak, kContinue, kDefine, kElse, kEnd, kIf, kRange, kTemplate, kWith,
};

// One lexed unit. pos is a byte offset into the source and val the source text itself, with the
// quotes still on strings and the dot or dollar sign still on fields and variables. For kError,
// val is the message and line is where lexing stopped.
struct Token {
  Tok type;
  size_t pos;
  int line;
  std::string val;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Every byte from 0x80 up counts as a letter, so a UTF-8 identifier is scanned without decoding
// it. The unsigned parameter matters: with a signed char those bytes would be negative and fail
// the last test.
bool IsAlnum(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}

// Names the character at byte i for an error message: '@' gives U+0040 '@', while a control
// character gives its code alone. A position past the end or a malformed UTF-8 sequence gives
// U+FFFD.
std::string DescribeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return "U+FFFD";
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (c >= 0x20 && c < 0x7f) return fmt::format("U+{:04X} '{}'", c, static_cast<char>(c));
    return fmt::format("U+{:04X}", c);
  }
  size_t n = Utf8SequenceLength(s, i);
  if (n == 0) return "U+FFFD";
  // The lead byte of an n-byte sequence keeps its low 7-n bits. For the two bytes C3 A9 the mask
  // is 0xFF >> 3 = 0x1F, leaving 3; shifting by 6 and adding 0x29 gives U+00E9.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return fmt::format("U+{:04X} '{}'", cp, s.substr(i, n));
}

// Cuts the input into tokens by alternating between literal text and the inside of an action. It
// holds only a view of the input, which must stay alive while Run works; the tokens own copies of
// their text.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // The token list ends in kEOF after a complete scan or in kError after a failed one, so it is
  // never empty. The parser relies on that when it clamps its index to the last token.
  std::vector<Token> Run() {
    while (true) {
      if (!LexText()) break;
      if (!LexInside()) break;
    }
    return std::move(out_);
  }

 private:
  // The token gets the line saved by the last Mark, not the current one, so a raw string that
  // spans several lines is reported at its first line.
  void Emit(Tok t, size_t start, size_t end) {
    out_.push_back(Token{t, start, start_line_, std::string(in_.substr(start, end - start))});
  }
  void EmitVal(Tok t, size_t start, std::string val) {
    out_.push_back(Token{t, start, start_line_, std::move(val)});
  }
  // Uses the current position and line, so callers Advance to the point of failure first. An
  // unclosed comment is therefore reported on the last line of the input. The caller must then
  // return false, which keeps this token last.
  void Error(std::string msg) {
    out_.push_back(Token{Tok::kError, pos_, line_, std::move(msg)});
  }
  // The one place where pos_ moves, because newlines are counted on the way. Changing pos_
  // directly would make every later line number wrong.
  void Advance(size_t to) {
    for (size_t i = pos_; i < to && i < in_.size(); ++i) {
      if (in_[i] == '\n') ++line_;
    }
    pos_ = to;
  }
  void Mark() { start_line_ = line_; }

  // The dash needs white space after it to be a trim marker. That keeps {{-3}} an action holding
  // the number -3, while {{- 3}} trims the text before it and holds 3.
  static bool HasLeftTrim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
  static bool HasRightTrim(std::string_view s) {
    return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-';
  }
  // Whether a right delimiter (with or without trim marker) starts at pos_.
  bool AtRightDelim(bool& trim) const {
    // With a trim marker, pos_ is at the white space before the dash, so the whole delimiter is
    // four bytes; without one it is two. Callers use trim to step over the right length.
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrim(rest) && rest.substr(2).starts_with("}}")) {
      trim = true;
      return true;
    }
    trim = false;
    return rest.starts_with("}}");
  }

  // Text up to the next action; false at the end of the input.
  bool LexText() {
    Mark();
    size_t x = in_.find("{{", pos_);
    if (x == std::string_view::npos) {
      if (pos_ < in_.size()) Emit(Tok::kText, pos_, in_.size());
      Advance(in_.size());
      Mark();
      EmitVal(Tok::kEOF, pos_, "");
      return false;
    }
    // The two extra bytes are the dash and the one white space character that makes it a marker.
    // For "a  {{- b}}" the text token is cut back to "a", and if nothing but white space came
    // before the action, no text token is made.
    size_t trim_len = HasLeftTrim(in_.substr(x + 2)) ? 2 : 0;
    size_t end = x;
    if (trim_len) {
      while (end > pos_ && IsSpace(in_[end - 1])) --end;
    }
    if (end > pos_) Emit(Tok::kText, pos_, end);
    Advance(x);
    Mark();
    size_t after = x + 2 + trim_len;
    if (in_.substr(after).starts_with("/*")) {
      size_t close = in_.find("*/", after + 2);
      if (close == std::string_view::npos) {
        Advance(in_.size());
        Error("unclosed comment");
        return false;
      }
      // A comment must fill its action: the right delimiter has to follow the closing marker at
      // once, apart from an optional trim marker with its single white space.
      Advance(close + 2);
      bool trim = false;
      if (!AtRightDelim(trim)) {
        Error("comment ends before closing delimiter");
        return false;
      }
      Advance(pos_ + (trim ? 4 : 2));
      if (trim) SkipSpace();
      // A comment leaves no token behind. Scanning goes on with the text after it, so the text on
      // its two sides becomes two separate kText tokens.
      return LexText();
    }
    Emit(Tok::kLeftDelim, x, x + 2);
    Advance(after);
    // Parentheses are balanced within one action, so the count starts afresh here and must be back
    // at zero when the right delimiter comes.
    paren_depth_ = 0;
    return true;
  }

  // Drops the white space after a trimming right delimiter before the next text token starts. It
  // goes through Advance so that the skipped newlines still count.
  void SkipSpace() {
    size_t i = pos_;
    while (i < in_.size() && IsSpace(in_[i])) ++i;
    Advance(i);
  }

  // What may directly follow a field, variable or word. The dot lets .A.B split into two field
  // tokens, and the colon lets $x:=1 be written without spaces. The end of the input also counts,
  // which leaves the unclosed action to be reported by the main loop.
  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(') return true;
    return in_.substr(pos_).starts_with("}}");
  }

  // Tokens of one action; false when lexing stopped (error or EOF).
  bool LexInside() {
    while (true) {
      Mark();
      bool trim = false;
      if (AtRightDelim(trim)) {
        if (paren_depth_ != 0) {
          Error("unclosed left paren");
          return false;
        }
        // The token covers just the two braces; a trim marker before them is stepped over and
        // never reaches the parser.
        size_t start = pos_ + (trim ? 2 : 0);
        Emit(Tok::kRightDelim, start, start + 2);
        Advance(start + 2);
        if (trim) SkipSpace();
        return true;
      }
      if (pos_ >= in_.size()) {
        Error("unclosed action");
        return false;
      }
      char c = in_[pos_];
      size_t start = pos_;
      if (IsSpace(c)) {
        size_t i = pos_;
        while (i < in_.size() && IsSpace(in_[i])) {
          // Leave the space of a " -}}" marker to the delimiter.
          if (HasRightTrim(in_.substr(i)) && in_.substr(i + 2).starts_with("}}")) break;
          ++i;
        }
        if (i == pos_) continue;  // the marker's own space: loop to the delimiter
        Advance(i);
        // White space is kept as a token because it separates operands: .A .B is two arguments,
        // while .A.B is one field chain.
        Emit(Tok::kSpace, start, i);
        continue;
      }
      if (c == '=') {
        Advance(pos_ + 1);
        Emit(Tok::kAssign, start, pos_);
        continue;
      }
      if (c == ':') {
        if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '=') {
          Advance(pos_ + 1);
          Error("expected :=");
          return false;
        }
        Advance(pos_ + 2);
        Emit(Tok::kDeclare, start, pos_);
        continue;
      }
      if (c == '|') {
        Advance(pos_ + 1);
        Emit(Tok::kPipe, start, pos_);
        continue;
      }
      if (c == '"') {
        size_t i = pos_ + 1;
        while (true) {
          if (i >= in_.size() || in_[i] == '\n') {
            Advance(i);
            Error("unterminated quoted string");
            return false;
          }
          // Steps over the escaped character without looking at it, so \" does not end the string.
          // Whether the escape is valid is decided later by Unquote.
          if (in_[i] == '\\') {
            i += 2;
            continue;
          }
          if (in_[i] == '"') break;
          ++i;
        }
        Advance(i + 1);
        Emit(Tok::kString, start, pos_);
        continue;
      }
      if (c == '`') {
        size_t close = in_.find('`', pos_ + 1);
        if (close == std::string_view::npos) {
          Advance(in_.size());
          Error("unterminated raw quoted string");
          return false;
        }
        Advance(close + 1);
        Emit(Tok::kRawString, start, pos_);
        continue;
      }
      if (c == '\'') {
        size_t i = pos_ + 1;
        while (true) {
          if (i >= in_.size() || in_[i] == '\n') {
            Advance(i);
            Error("unterminated character constant");
            return false;
          }
          if (in_[i] == '\\') {
            i += 2;
            continue;
          }
          if (in_[i] == '\'') break;
          ++i;
        }
        Advance(i + 1);
        Emit(Tok::kChar, start, pos_);
        continue;
      }
      // A dot before a digit starts a number such as .5 and is left to LexNumber. Otherwise a lone
      // $ or dot is a token of its own, so $.name becomes the variable $ followed by the field
      // .name.
      if (c == '$' || (c == '.' && !(pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9'))) {
        Advance(pos_ + 1);
        if (AtTerminator()) {
          Emit(c == '$' ? Tok::kVariable : Tok::kDot, start, pos_);
          continue;
        }
        size_t i = pos_;
        while (i < in_.size() && IsAlnum(static_cast<unsigned char>(in_[i]))) ++i;
        Advance(i);
        if (!AtTerminator()) {
          Error(fmt::format("bad character {}", DescribeRune(in_, pos_)));
          return false;
        }
        Emit(c == '$' ? Tok::kVariable : Tok::kField, start, pos_);
        continue;
      }
      if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
        if (!LexNumber()) return false;
        continue;
      }
      if (IsAlnum(static_cast<unsigned char>(c))) {
        size_t i = pos_;
        while (i < in_.size() && IsAlnum(static_cast<unsigned char>(in_[i]))) ++i;
        Advance(i);
        if (!AtTerminator()) {
          Error(fmt::format("bad character {}", DescribeRune(in_, pos_)));
          return false;
        }
        // Keywords are compared as whole words, so "ending" stays an identifier. Whether an
        // identifier names a known function is checked by the parser.
        std::string_view word = in_.substr(start, pos_ - start);
        Tok t = Tok::kIdentifier;
        if (word == "block") t = Tok::kBlock;
        else if (word == "break") t = Tok::kBreak;
        else if (word == "continue") t = Tok::kContinue;
        else if (word == "define") t = Tok::kDefine;
        else if (word == "else") t = Tok::kElse;
        else if (word == "end") t = Tok::kEnd;
        else if (word == "if") t = Tok::kIf;
        else if (word == "range") t = Tok::kRange;
        else if (word == "nil") t = Tok::kNil;
        else if (word == "template") t = Tok::kTemplate;
        else if (word == "with") t = Tok::kWith;
        else if (word == "true" || word == "false") t = Tok::kBool;
        Emit(t, start, pos_);
        continue;
      }
      if (c == '(') {
        Advance(pos_ + 1);
        Emit(Tok::kLeftParen, start, pos_);
        ++paren_depth_;
        continue;
      }
      if (c == ')') {
        Advance(pos_ + 1);
        // Going below zero means a closing parenthesis with no partner. The check comes before
        // Emit so that the error is the last token.
        if (--paren_depth_ < 0) {
          Error("unexpected right paren");
          return false;
        }
        Emit(Tok::kRightParen, start, pos_);
        continue;
      }
      if (c == ',') {
        Advance(pos_ + 1);
        Emit(Tok::kComma, start, pos_);
        continue;
      }
      Error(fmt::format("unrecognized character in action: {}", DescribeRune(in_, pos_)));
      return false;
    }
  }

  // Finds where a number ends but does not work out its value; Number does that. A lone sign also
  // passes as a kNumber here and is refused there as illegal number syntax.
  bool LexNumber() {
    size_t start = pos_;
    size_t i = pos_;
    auto accept = [&](std::string_view set) {
      if (i < in_.size() && set.find(in_[i]) != std::string_view::npos) {
        ++i;
        return true;
      }
      return false;
    };
    auto run = [&](std::string_view set) {
      while (i < in_.size() && set.find(in_[i]) != std::string_view::npos) ++i;
    };
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    run(digits);
    if (accept(".")) run(digits);
    // The size of the digit set stands for the base: 11 characters is decimal and 23 is
    // hexadecimal. Octal and binary sets match neither and take no exponent. Adding or removing a
    // character in those sets breaks these tests.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      run("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      run("0123456789_");
    }
    accept("i");
    // A letter or digit stuck to the number is an error, and that one byte is included in the
    // message: 3kg gives bad number syntax: "3k".
    if (i < in_.size() && IsAlnum(static_cast<unsigned char>(in_[i]))) {
      ++i;
      Advance(i);
      Error(fmt::format("bad number syntax: \"{}\"", in_.substr(start, i - start)));
      return false;
    }
    Advance(i);
    Emit(Tok::kNumber, start, pos_);
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  int start_line_ = 1;
  int paren_depth_ = 0;
  std::vector<Token> out_;
};

// Go's unquoting of a "..." or '...' literal; false on a bad escape.
bool Unquote(std::string_view lit, std::string& out) {
  out.clear();
  // The literal still has its quotes, so it must be at least two bytes long, which the lexer
  // ensures by emitting only closed literals. lit[0] is kept to tell strings from character
  // constants.
  std::string_view s = lit.substr(1, lit.size() - 2);
  // Appends a code point as UTF-8, in one to four bytes by its size. U+20AC is below 0x10000 and
  // so becomes the three bytes E2 82 AC.
  auto put_rune = [&](uint32_t cp) {
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    char c = s[i];
    auto hex = [&](size_t n) -> bool {
      if (i + n >= s.size() + 0 && i + n > s.size() - 1 + 1) return false;
      uint32_t v = 0;
      for (size_t k = 1; k <= n; ++k) {
        if (i + k >= s.size()) return false;
        char h = s[i + k];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + d;
      }
      i += n;
      if (n == 2) out.push_back(static_cast<char>(v));
      else put_rune(v);
      return true;
    };
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      // Each kind of literal may escape only its own quote: \" is an error inside '...', and \' is
      // one inside "...".
      case '"': if (lit[0] != '"') return false; out.push_back('"'); break;
      case '\'': if (lit[0] != '\'') return false; out.push_back('\''); break;
      case 'x': if (!hex(2)) return false; break;
      case 'u': if (!hex(4)) return false; break;
      case 'U': if (!hex(8)) return false; break;
      default:
        // An octal escape takes exactly three digits and must fit in a byte: \101 is 65, the
        // letter A, and \400 would be 256 and is refused. The index moves by two here, and the
        // loop's own step covers the third digit.
        if (c >= '0' && c <= '7') {
          if (i + 2 >= s.size()) return false;
          int v = 0;
          for (int k = 0; k < 3; ++k) {
            char o = s[i + k];
            if (o < '0' || o > '7') return false;
            v = v * 8 + (o - '0');
          }
          if (v > 255) return false;
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          return false;
        }
    }
  }
  return true;
}

// strconv.ParseInt/ParseUint with base 0 ("0x", "0o", "0b", leading 0 octal, underscores).
bool ParseGoInt(std::string_view text, int64_t& out, bool& overflow) {
  // False with overflow unset means the text is not an integer; false with overflow set means it
  // is one too large for int64_t. The caller treats the two differently.
  overflow = false;
  bool neg = false;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix picks the base after the sign has been removed: 010 is octal 8, and -0x10 is -16. A
  // single 0 is too short for this test and is read as plain decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') { base = 16; s.remove_prefix(2); }
    else if (p == 'o' || p == 'O') { base = 8; s.remove_prefix(2); }
    else if (p == 'b' || p == 'B') { base = 2; s.remove_prefix(2); }
    else { base = 8; s.remove_prefix(1); }
  }
  if (s.empty()) return base == 8 && text.find('0') != std::string_view::npos && (out = 0, true);
  std::string digits;
  for (char c : s) {
    if (c == '_') continue;
    digits.push_back(c);
  }
  if (digits.empty()) return false;
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec == std::errc::result_out_of_range) {
    overflow = true;
    return false;
  }
  // The whole text must be used up. For 1.5 the conversion stops at the dot, so this returns false
  // and the caller tries the text as a floating-point number.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (neg) {
    // A negative number may reach 2^63, one more than a positive one. Subtracting from zero in
    // unsigned arithmetic keeps -9223372036854775808 free of signed overflow.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) { overflow = true; return false; }
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) { overflow = true; return false; }
    out = static_cast<int64_t>(u);
  }
  return true;
}

// The form in which a token is shown in error messages: keywords in angle brackets, as in <end>,
// and other text quoted.
std::string TokenText(const Token& t) {
  switch (t.type) {
    case Tok::kEOF: return "EOF";
    case Tok::kError: return t.val;
    case Tok::kBlock: case Tok::kBreak: case Tok::kContinue: case Tok::kDefine: case Tok::kElse:
    case Tok::kEnd: case Tok::kIf: case Tok::kRange: case Tok::kTemplate: case Tok::kWith:
    case Tok::kNil:
      return "<" + t.val + ">";
    default:
      break;
  }
  if (t.val.size() > 10) {
    // Go's %.10q: the first ten runes, quoted.
    size_t runes = 0, i = 0;
    // Counts only bytes that start a rune and stops at the eleventh, so a multi-byte character is
    // not cut in half. "hello world" is shown as "hello worl"... with the dots after the quote.
    for (; i < t.val.size(); ++i) {
      if ((static_cast<unsigned char>(t.val[i]) & 0xC0) != 0x80) {
        if (runes == 10) break;
        ++runes;
      }
    }
    std::string q = "\"";
    for (char c : t.val.substr(0, i)) {
      if (c == '"' || c == '\\') q.push_back('\\');
      if (c == '\n') { q += "\\n"; continue; }
      if (c == '\t') { q += "\\t"; continue; }
      q.push_back(c);
    }
    return q + "\"...";
  }
  std::string q = "\"";
  for (char c : t.val) {
    if (c == '"' || c == '\\') q.push_back('\\');
    if (c == '\n') { q += "\\n"; continue; }
    if (c == '\t') { q += "\\t"; continue; }
    q.push_back(c);
  }
  return q + "\"";
}

// Thrown by Fail and caught in Parse; it carries the finished message, with the template name and
// line already in it.
struct ParseFailure {
  std::string message;
};

// Limit on nested actions and parentheses together, because each level uses a few stack frames of
// the recursive parser.
constexpr int kMaxDepth = 1000;

// Walks the token list with one index, idx_, which can be saved and put back to undo a look ahead.
// An error is thrown from wherever it is found, so the state is not restored on failure and a
// Parser is good for one Run.
class Parser {
 public:
  // The whole text is lexed here, but a lexing error is raised only when the parser reaches its
  // token. A syntax error earlier in the text is therefore the one reported.
  Parser(std::string_view name, std::shared_ptr<const std::string> text,
         const std::function<bool(std::string_view)>& has_function)
      : name_(name), text_(std::move(text)), has_function_(has_function) {
    tokens_ = Lexer(*text_).Run();
  }

  ParseResult Run() {
    auto tree = NewTree(name_);
    vars_ = {"$"};
    tree->root = NewNode(NodeType::kList, 0, tree.get());
    // The main tree goes in before anything is parsed, so it stays first. Its root is filled in
    // afterwards through the same shared pointer.
    result_.trees.push_back(tree);
    while (Peek().type != Tok::kEOF) {
      if (Peek().type == Tok::kLeftDelim) {
        // A define at the top level.
        size_t save = idx_;
        Next();
        if (PeekNonSpace().type == Tok::kDefine) {
          Next();
          ParseDefine();
          continue;
        }
        // Not a define, so the left delimiter is put back for TextOrAction to read as an ordinary
        // action.
        idx_ = save;
      }
      auto n = TextOrAction(tree.get());
      if (n->type == ItemType::kEnd_) Fail("unexpected {{end}}");
      if (n->type == ItemType::kElse_) Fail("unexpected {{else}}");
      tree->root->nodes.push_back(std::move(n->node));
    }
    return std::move(result_);
  }

 private:
  // What one item of a list is: a node, or the {{end}}/{{else}} that closes it.
  struct Item {
    enum class Kind { kNode, kEnd_, kElse_ } type;
    std::unique_ptr<Node> node;
    Token tok;
  };
  using ItemType = Item::Kind;

  // name is the template's own name, while parse_name is the source being parsed. Location uses
  // the second, so an error inside a define points to the source that holds it.
  std::shared_ptr<Tree> NewTree(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parse_name = name_;
    t->text = text_;
    return t;
  }

  // The node gets a plain pointer to its tree and does not keep it alive. The trees themselves are
  // held by shared pointers in the result.
  std::unique_ptr<Node> NewNode(tmpl::NodeType type, size_t pos, const Tree* tree) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->pos = pos;
    n->tree = tree;
    return n;
  }

  // line_ is the line of the last token taken by Next, not of one that was only peeked at.
  [[noreturn]] void Fail(std::string msg) {
    throw ParseFailure{fmt::format("template: {}:{}: {}", name_, line_, msg)};
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) {
      line_ = t.line;
      Fail(t.val);
    }
    Fail(fmt::format("unexpected {} in {}", TokenText(t), context));
  }

  // The index is clamped, so peeking past the end keeps giving the last token. tokens_ does not
  // change after construction, so the returned reference stays valid across later calls to Next.
  const Token& Peek() const { return tokens_[std::min(idx_, tokens_.size() - 1)]; }
  Token Next() {
    const Token& t = tokens_[std::min(idx_, tokens_.size() - 1)];
    // The index may go one past the last token but no further, so a single Backup after reading
    // kEOF lands on kEOF again.
    if (idx_ < tokens_.size()) ++idx_;
    line_ = t.line;
    if (t.type == Tok::kError) Fail(t.val);
    return t;
  }
  // Undoes exactly one Next and leaves line_ alone. After NextNonSpace it returns to the token
  // found, not to the spaces before it.
  void Backup() { --idx_; }
  Token NextNonSpace() {
    Token t = Next();
    while (t.type == Tok::kSpace) t = Next();
    return t;
  }
  // Unlike Peek, this moves the index: the spaces are consumed for good. Code that must notice a
  // space between operands has to use Peek instead.
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::kSpace) ++idx_;
    return Peek();
  }
  Token Expect(Tok want, std::string_view context) {
    Token t = NextNonSpace();
    if (t.type != want) Unexpected(t, context);
    return t;
  }

  // Called with the define keyword already read. The body becomes a separate tree, and no node is
  // left in the main tree.
  void ParseDefine() {
    Token name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString) {
      Unexpected(name_tok, "define clause");
    }
    std::string name = Unq(name_tok);
    Expect(Tok::kRightDelim, "define clause");
    auto tree = NewTree(name);
    // A define body starts with only $ in scope and cannot see variables of the surrounding
    // template, whose list is put back afterwards.
    auto saved_vars = vars_;
    vars_ = {"$"};
    Item end;
    tree->root = ItemList(tree.get(), end);
    if (end.type != ItemType::kEnd_) Unexpected(end.tok, "define clause");
    vars_ = saved_vars;
    result_.trees.push_back(tree);
  }

  std::string Unq(const Token& t) {
    if (t.type == Tok::kRawString) return t.val.substr(1, t.val.size() - 2);
    std::string out;
    if (!Unquote(t.val, out)) Fail("invalid syntax");
    return out;
  }

  // Items up to {{end}} or {{else}}, which is returned in `closer`.
  std::unique_ptr<Node> ItemList(const Tree* tree, Item& closer) {
    // Running out of input is an error here, since a list inside a control or define has to be
    // closed. The top-level loop in Run, for which the end is normal, does not use this method.
    auto list = NewNode(tmpl::NodeType::kList, Peek().pos, tree);
    while (true) {
      if (PeekNonSpace().type == Tok::kEOF) Fail("unexpected EOF");
      auto item = TextOrAction(tree);
      if (item->type != ItemType::kNode) {
        closer = std::move(*item);
        return list;
      }
      list->nodes.push_back(std::move(item->node));
    }
  }

  // Reads one item of a list. An end or else also comes back as an item, without a node, and the
  // caller decides whether it is allowed at that place.
  std::unique_ptr<Item> TextOrAction(const Tree* tree) {
    Token t = NextNonSpace();
    auto item = std::make_unique<Item>();
    item->type = ItemType::kNode;
    if (t.type == Tok::kText) {
      item->node = NewNode(tmpl::NodeType::kText, t.pos, tree);
      item->node->text = t.val;
      return item;
    }
    if (t.type == Tok::kLeftDelim) {
      if (++depth_ > kMaxDepth) Fail("max expression depth exceeded");
      Action(tree, *item);
      --depth_;
      return item;
    }
    Unexpected(t, "input");
  }

  void Action(const Tree* tree, Item& item) {
    Token t = NextNonSpace();
    item.tok = t;
    switch (t.type) {
      case Tok::kBlock: item.node = BlockControl(tree, t); return;
      case Tok::kBreak: item.node = BreakControl(tree, t, tmpl::NodeType::kBreak, "break"); return;
      case Tok::kContinue: item.node = BreakControl(tree, t, tmpl::NodeType::kContinue, "continue"); return;
      // The right delimiter is left unread after else, because Control must first see whether an
      // if or with follows. For end it is consumed at once.
      case Tok::kElse: item.type = ItemType::kElse_; return;
      case Tok::kEnd: Expect(Tok::kRightDelim, "end"); item.type = ItemType::kEnd_; return;
      case Tok::kIf: item.node = Control(tree, t, tmpl::NodeType::kIf, "if"); return;
      case Tok::kRange: item.node = Control(tree, t, tmpl::NodeType::kRange, "range"); return;
      case Tok::kTemplate: item.node = TemplateControl(tree, t); return;
      case Tok::kWith: item.node = Control(tree, t, tmpl::NodeType::kWith, "with"); return;
      case Tok::kDefine: Fail("unexpected <define> in command");  // only at the top level
      default: break;
    }
    // The token just read is the first one of a pipeline, so it goes back for Pipeline to read
    // again.
    Backup();
    auto n = NewNode(tmpl::NodeType::kAction, t.pos, tree);
    n->pipe = Pipeline(tree, "command", Tok::kRightDelim);
    item.node = std::move(n);
  }

  std::unique_ptr<Node> BreakControl(const Tree* tree, const Token& t, tmpl::NodeType type,
                                     std::string_view word) {
    Token close = NextNonSpace();
    if (close.type != Tok::kRightDelim) Unexpected(close, fmt::format("{{{{{}}}}}", word));
    // Doubled braces are literal ones in the format string, so the message reads {{break}} outside
    // {{range}}.
    if (range_depth_ == 0) Fail(fmt::format("{{{{{}}}}} outside {{{{range}}}}", word));
    return NewNode(type, t.pos, tree);
  }

  // Shared by if, range and with: the head pipeline, the body, an optional else part and the end.
  // It returns with the closing {{end}} consumed.
  std::unique_ptr<Node> Control(const Tree* tree, const Token& t, tmpl::NodeType type,
                                std::string_view context) {
    // Taken before the head is parsed, so a variable declared there, as in {{if $x := .A}}, is
    // visible in the body and the else part and is dropped after the end.
    size_t vars_mark = vars_.size();
    auto n = NewNode(type, t.pos, tree);
    n->pipe = Pipeline(tree, context, Tok::kRightDelim);
    // Raised after the head and lowered before the else part, so break and continue are accepted
    // in the loop body but not in the range's own else, unless another range encloses it.
    if (type == tmpl::NodeType::kRange) ++range_depth_;
    Item closer;
    n->list = ItemList(tree, closer);
    if (type == tmpl::NodeType::kRange) --range_depth_;
    if (closer.type == ItemType::kElse_) {
      // "else if" and "else with" chain: the else list holds one nested node
      // and shares our {{end}}.
      const Token& nt = PeekNonSpace();
      if ((type == tmpl::NodeType::kIf && nt.type == Tok::kIf) ||
          (type == tmpl::NodeType::kWith && nt.type == Tok::kWith)) {
        Token kw = Next();
        auto else_list = NewNode(tmpl::NodeType::kList, kw.pos, tree);
        // The nested call reads on through the shared {{end}}, so this level must not look for one
        // of its own. {{if .A}}x{{else if .B}}y{{end}} becomes an if whose else list holds a
        // second if.
        else_list->nodes.push_back(Control(tree, kw, type, context));
        n->else_list = std::move(else_list);
        vars_.resize(vars_mark);
        return n;
      }
      Expect(Tok::kRightDelim, "else");
      Item end;
      n->else_list = ItemList(tree, end);
      if (end.type != ItemType::kEnd_) Fail("expected end; found {{else}}");
    }
    vars_.resize(vars_mark);
    return n;
  }

  // The argument is optional: {{template "x"}} leaves pipe null, while {{template "x" .}} fills
  // it. Both ways consume the right delimiter.
  std::unique_ptr<Node> TemplateControl(const Tree* tree, const Token& t) {
    Token name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString) {
      Unexpected(name_tok, "template clause");
    }
    auto n = NewNode(tmpl::NodeType::kTemplate, name_tok.pos, tree);
    n->text = Unq(name_tok);
    if (PeekNonSpace().type != Tok::kRightDelim) {
      n->pipe = Pipeline(tree, "template clause", Tok::kRightDelim);
    } else {
      Next();
    }
    return n;
  }

  // Works as a define and a template call in one: the body becomes a tree of its own, and the
  // returned node is a kTemplate that calls it by name. The argument is required here; without it
  // Pipeline reports a missing value.
  std::unique_ptr<Node> BlockControl(const Tree* tree, const Token& t) {
    Token name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString) {
      Unexpected(name_tok, "block clause");
    }
    auto n = NewNode(tmpl::NodeType::kTemplate, name_tok.pos, tree);
    n->text = Unq(name_tok);
    n->pipe = Pipeline(tree, "block clause", Tok::kRightDelim);
    auto block = NewTree(n->text);
    auto saved_vars = vars_;
    vars_ = {"$"};
    Item end;
    block->root = ItemList(block.get(), end);
    if (end.type != ItemType::kEnd_) Unexpected(end.tok, "block clause");
    vars_ = saved_vars;
    result_.trees.push_back(block);
    return n;
  }

  // Parses optional declarations and then commands until the end token, which is a right delimiter
  // for an action and a right parenthesis inside one. The end token is consumed. context goes into
  // the messages and also allows the two-variable form when it is "range".
  std::unique_ptr<Node> Pipeline(const Tree* tree, std::string_view context, Tok end) {
    auto pipe = NewNode(tmpl::NodeType::kPipe, PeekNonSpace().pos, tree);
    // Declarations: $x := / $x = / $i, $e :=
    if (Peek().type == Tok::kVariable) {
      size_t save = idx_;
      Token v = Next();
      const Token& after = PeekNonSpace();
      if (after.type == Tok::kDeclare || after.type == Tok::kAssign) {
        Token op = Next();
        pipe->is_assign = op.type == Tok::kAssign;
        pipe->decls.push_back(VariableNode(tree, v, pipe->is_assign));
      } else if (after.type == Tok::kComma && context == "range") {
        Next();
        Token v2 = NextNonSpace();
        if (v2.type != Tok::kVariable) Fail(fmt::format("range can only initialize variables"));
        Token op = NextNonSpace();
        if (op.type != Tok::kDeclare && op.type != Tok::kAssign) Unexpected(op, "range");
        pipe->is_assign = op.type == Tok::kAssign;
        pipe->decls.push_back(VariableNode(tree, v, pipe->is_assign));
        pipe->decls.push_back(VariableNode(tree, v2, pipe->is_assign));
      } else {
        // The variable was an ordinary operand, as in {{$x | f}} or {{$x.name}}, so it is read
        // again as part of the first command.
        idx_ = save;
      }
    }
    while (true) {
      Token t = NextNonSpace();
      if (t.type == end) {
        if (pipe->nodes.empty()) Fail(fmt::format("missing value for {}", context));
        // Declared variables are visible from here on.
        for (const auto& d : pipe->decls) {
          // Added only once the pipeline is complete, so in $x := $x the right side must refer to
          // an earlier $x. A plain assignment adds nothing, as its variable already had to exist.
          if (!pipe->is_assign) vars_.push_back(d->idents[0]);
        }
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool: case Tok::kChar: case Tok::kDot: case Tok::kField: case Tok::kIdentifier:
        case Tok::kNumber: case Tok::kNil: case Tok::kRawString: case Tok::kString:
        case Tok::kVariable: case Tok::kLeftParen:
          Backup();
          pipe->nodes.push_back(Command(tree));
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // Makes the node on the left of := or =. An assignment needs a variable already in scope, while
  // a declaration may use a new name or repeat one.
  std::unique_ptr<Node> VariableNode(const Tree* tree, const Token& v, bool must_exist) {
    auto n = NewNode(tmpl::NodeType::kVariable, v.pos, tree);
    n->idents.push_back(v.val);
    if (must_exist) CheckVar(v.val);
    return n;
  }

  // Names are compared with their $ sign. vars_ starts with $ itself, so the bare $ is found in
  // each template body.
  void CheckVar(const std::string& name) {
    for (const auto& v : vars_) {
      if (v == name) return;
    }
    Fail(fmt::format("undefined variable \"{}\"", name));
  }

  // Collects operands separated by spaces up to a pipe or a closing token. {{printf "%d" .N |
  // quote}} gives two commands, the first with three operands.
  std::unique_ptr<Node> Command(const Tree* tree) {
    auto cmd = NewNode(tmpl::NodeType::kCommand, PeekNonSpace().pos, tree);
    while (true) {
      PeekNonSpace();
      auto op = Operand(tree);
      if (op) cmd->nodes.push_back(std::move(op));
      Token t = Next();
      switch (t.type) {
        // Continues the outer loop with the next operand. The breaks below leave only the switch
        // and then reach the break after it, which ends the command.
        case Tok::kSpace: continue;
        // The closing token goes back because Pipeline must see it to finish. A pipe is consumed
        // here, so Pipeline goes straight on to the next command.
        case Tok::kRightDelim: case Tok::kRightParen: Backup(); break;
        case Tok::kPipe: break;
        default: Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Fail("empty command");
    return cmd;
  }

  // A term with any fields attached to it. Returns null, with nothing but spaces consumed, when no
  // term starts here; this is how trailing spaces before the closing token pass.
  std::unique_ptr<Node> Operand(const Tree* tree) {
    auto term = Term(tree);
    if (!term) return nullptr;
    // Uses Peek and not PeekNonSpace, so a field joins the term only when no space stands between
    // them.
    if (Peek().type == Tok::kField) {
      auto chain = NewNode(tmpl::NodeType::kChain, Peek().pos, tree);
      while (Peek().type == Tok::kField) {
        chain->idents.push_back(Next().val.substr(1));
      }
      switch (term->type) {
        case tmpl::NodeType::kField:
        case tmpl::NodeType::kVariable:
          // .A followed by .B is the field chain .A.B, placed (as Go places
          // it) at its second field.
          for (auto& id : chain->idents) term->idents.push_back(std::move(id));
          term->pos = chain->pos;
          return term;
        case tmpl::NodeType::kBool: case tmpl::NodeType::kString: case tmpl::NodeType::kNumber:
        case tmpl::NodeType::kNil: case tmpl::NodeType::kDot:
          Fail(fmt::format("unexpected . after term \"{}\"", term->String()));
        // What remains, such as a parenthesized pipeline or a function name, becomes the base of a
        // chain node: (index .A 0).name has the pipe as its single child and "name" in idents.
        default:
          chain->pos = term->pos;
          chain->nodes.push_back(std::move(term));
          return chain;
      }
    }
    return term;
  }

  std::unique_ptr<Node> Term(const Tree* tree) {
    Token t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        // Unknown functions are refused while parsing, even in branches that might never run.
        if (!has_function_(t.val)) Fail(fmt::format("function \"{}\" not defined", t.val));
        auto n = NewNode(tmpl::NodeType::kIdentifier, t.pos, tree);
        n->text = t.val;
        return n;
      }
      case Tok::kDot: return NewNode(tmpl::NodeType::kDot, t.pos, tree);
      case Tok::kNil: return NewNode(tmpl::NodeType::kNil, t.pos, tree);
      case Tok::kVariable: {
        CheckVar(t.val);
        auto n = NewNode(tmpl::NodeType::kVariable, t.pos, tree);
        n->idents.push_back(t.val);
        return n;
      }
      case Tok::kField: {
        auto n = NewNode(tmpl::NodeType::kField, t.pos, tree);
        n->idents.push_back(t.val.substr(1));
        return n;
      }
      case Tok::kBool: {
        auto n = NewNode(tmpl::NodeType::kBool, t.pos, tree);
        n->bool_value = t.val == "true";
        return n;
      }
      case Tok::kChar: case Tok::kNumber: return Number(tree, t);
      case Tok::kLeftParen: {
        // Counts against the same limit as nested actions, since each parenthesis recurses through
        // Pipeline, Command and Operand.
        if (++depth_ > kMaxDepth) Fail("max expression depth exceeded");
        auto p = Pipeline(tree, "parenthesized pipeline", Tok::kRightParen);
        --depth_;
        return p;
      }
      case Tok::kString: case Tok::kRawString: {
        auto n = NewNode(tmpl::NodeType::kString, t.pos, tree);
        n->text = Unq(t);
        n->idents.push_back(t.val);  // the literal as written
        return n;
      }
      default:
        // Not a term, so the token is left for Command to judge as a separator, a closing token or
        // an error.
        Backup();
        return nullptr;
    }
  }

  // Works out which readings a literal has. 3 is both an integer and a float, while 1.5 is a float
  // only.
  std::unique_ptr<Node> Number(const Tree* tree, const Token& t) {
    auto n = NewNode(tmpl::NodeType::kNumber, t.pos, tree);
    n->text = t.val;
    if (t.type == Tok::kChar) {
      std::string s;
      if (!Unquote(t.val, s) || s.empty()) Fail(fmt::format("malformed character constant: {}", t.val));
      // Decodes the first character of the unquoted constant into its code point: 'a' gives 97,
      // and a two-byte character joins the low bits of both bytes.
      uint32_t cp = static_cast<unsigned char>(s[0]);
      size_t len = Utf8SequenceLength(s, 0);
      if (len > 1) {
        cp &= 0xFF >> (len + 1);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
      }
      n->is_int = n->is_float = true;
      n->int_value = cp;
      n->float_value = cp;
      n->idents.push_back("rune");
      return n;
    }
    if (!t.val.empty() && t.val.back() == 'i') Fail("complex numbers are not supported");
    bool overflow = false;
    int64_t iv = 0;
    if (ParseGoInt(t.val, iv, overflow)) {
      n->is_int = true;
      n->int_value = iv;
      n->is_float = true;
      n->float_value = static_cast<double>(iv);
      return n;
    }
    std::string clean;
    for (char c : t.val) {
      if (c != '_') clean.push_back(c);
    }
    bool hex = clean.find("0x") != std::string::npos || clean.find("0X") != std::string::npos;
    if (!hex && !overflow) {
      const char* b = clean.c_str();
      if (*b == '+') ++b;
      char* e = nullptr;
      double d = std::strtod(b, &e);
      // strtod has to use the whole text. For a lone sign it consumes nothing, so e equals b and
      // the literal falls through to the illegal syntax error.
      if (e && *e == '\0' && e != b) {
        n->is_float = true;
        n->float_value = d;
        // Text with a dot or an exponent stays a float even when its value is whole, so 2.0 does
        // not become an integer.
        if (d == static_cast<double>(static_cast<int64_t>(d)) &&
            clean.find_first_of(".eE") == std::string::npos) {
          n->is_int = true;
          n->int_value = static_cast<int64_t>(d);
        }
        return n;
      }
    }
    if (overflow) {
      // Too big for int64: Go keeps it as a float.
      n->is_float = true;
      n->float_value = std::strtod(clean.c_str(), nullptr);
      return n;
    }
    Fail(fmt::format("illegal number syntax: \"{}\"", t.val));
  }

  std::string name_;
  std::shared_ptr<const std::string> text_;
  // A reference, not a copy, so the caller's function must live as long as the parser. Parse uses
  // the parser only within its own call.
  const std::function<bool(std::string_view)>& has_function_;
  std::vector<Token> tokens_;
  size_t idx_ = 0;
  int line_ = 1;
  int depth_ = 0;
  // Number of range bodies around the current position; break and continue need at least one.
  int range_depth_ = 0;
  // Variables in scope, innermost last, so leaving a control structure just cuts the list back to
  // its earlier length.
  std::vector<std::string> vars_;
  ParseResult result_;
};

}  // namespace

// Rebuilds source text from a node, with normal spacing instead of the original. Operand uses it
// in an error message, so it must work on a term that is not yet attached to a parent.
std::string Node::String() const {
  switch (type) {
    case NodeType::kText: return text;
    case NodeType::kField: {
      std::string s;
      for (const auto& id : idents) s += "." + id;
      return s;
    }
    case NodeType::kVariable: {
      // The first entry already has its $ sign; the rest are field names stored without their
      // dots, so {"$x", "a"} gives $x.a.
      std::string s = idents[0];
      for (size_t i = 1; i < idents.size(); ++i) s += "." + idents[i];
      return s;
    }
    case NodeType::kChain: {
      // A kPipe prints without parentheses, so the parent adds them where the pipe was nested.
      // Here (f .X).Y would otherwise read as f .X.Y.
      std::string s = nodes[0]->type == NodeType::kPipe ? "(" + nodes[0]->String() + ")" : nodes[0]->String();
      for (const auto& id : idents) s += "." + id;
      return s;
    }
    case NodeType::kDot: return ".";
    case NodeType::kNil: return "nil";
    case NodeType::kBool: return bool_value ? "true" : "false";
    case NodeType::kNumber: return text;
    case NodeType::kString: return idents.empty() ? "\"" + text + "\"" : idents[0];
    case NodeType::kIdentifier: return text;
    case NodeType::kCommand: {
      std::string s;
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) s += " ";
        if (nodes[i]->type == NodeType::kPipe) s += "(" + nodes[i]->String() + ")";
        else s += nodes[i]->String();
      }
      return s;
    }
    case NodeType::kPipe: {
      std::string s;
      if (!decls.empty()) {
        for (size_t i = 0; i < decls.size(); ++i) {
          if (i > 0) s += ", ";
          s += decls[i]->String();
        }
        s += is_assign ? " = " : " := ";
      }
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) s += " | ";
        s += nodes[i]->String();
      }
      return s;
    }
    case NodeType::kAction: return "{{" + pipe->String() + "}}";
    // Control nodes print their head only, without the body, the else part or the end.
    case NodeType::kIf: return "{{if " + pipe->String() + "}}";
    case NodeType::kRange: return "{{range " + pipe->String() + "}}";
    case NodeType::kWith: return "{{with " + pipe->String() + "}}";
    case NodeType::kTemplate:
      return "{{template \"" + text + "\"" + (pipe ? " " + pipe->String() : std::string()) + "}}";
    case NodeType::kBreak: return "{{break}}";
    case NodeType::kContinue: return "{{continue}}";
    case NodeType::kList: {
      std::string s;
      for (const auto& n : nodes) s += n->String();
      return s;
    }
  }
  return "";
}

std::string Tree::Location(const Node& n) const {
  std::string_view t(*text);
  size_t pos = std::min(n.pos, t.size());
  std::string_view before = t.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  int line = 1;
  for (char c : before) {
    if (c == '\n') ++line;
  }
  return fmt::format("{}:{}:{}", parse_name, line, col);
}

// True when the tree holds nothing but white space. Comments leave no nodes and define bodies live
// in other trees, so a source made up only of defines and blank lines counts as empty. Any action
// at all makes it non-empty.
bool Tree::IsEmpty() const {
  if (!root) return true;
  for (const auto& n : root->nodes) {
    if (n->type != NodeType::kText) return false;
    for (char c : n->text) {
      if (!IsSpace(c)) return false;
    }
  }
  return true;
}

Result<ParseResult> Parse(std::string_view name, std::string_view text,
                          const std::function<bool(std::string_view)>& has_function) {
  // Copied once and then shared by the parser and the trees, so the caller's text may go away
  // after the call while Location still works.
  auto owned = std::make_shared<const std::string>(text);
  try {
    Parser p(name, owned, has_function);
    return p.Run();
  } catch (const ParseFailure& f) {
    return std::unexpected(Error(f.message, ErrorKind::kInvalid));
  }
}

}  // namespace halcyra::helm::tmpl
