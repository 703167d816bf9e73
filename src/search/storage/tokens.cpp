/*
 * Breaks the fields of a resource into lower-case terms and sums a weight for each. tokenize and
 * prefixTokens lower-case through UnicodeLower and cut with ForEachPart, while UniqueList drops
 * repeats within one call, so a term gains a field's weight once per call and adds up across the
 * calls in buildTokens. prepareTerms borrows a table through buildTokens, copies it into the
 * resource and hands it back with putTokens. The pool behind those two is shared between threads,
 * and its mutex is held just for the pop or the push.
 */
#include "search/storage/tokens.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <mutex>

#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

// Longer candidates are dropped whole, not cut: a 70-byte name gives no whole-name term, though
// its shorter parts and its prefixes still count.
constexpr size_t kMaxTermBytes = 64;
// A part's prefix terms are its leading 2 to this many bytes.
constexpr size_t kMaxPrefixBytes = 6;
constexpr size_t kMaxPooledTerms = 4096;
// Limits the value alone: the key of an annotation with a longer value still gives terms.
constexpr size_t kMaxAnnotationValueBytes = 256;

// Made once, on first use, and kept for the life of the process. It stays null when the system
// knows neither locale name, and UnicodeLower then leaves letters beyond ASCII in their case.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// One code point of UTF-8 at s[i]; advances i. Invalid input gives U+FFFD
// and consumes one byte, as Go's decoder does.
char32_t DecodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // Tests the bounds before it reads, so a sequence cut off at the end of s falls through to the
  // one-byte case.
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) { ++i; return b0; }
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. The bytes C3 A9
  // give (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return r;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    // Overlong forms and surrogates fit the byte pattern but are refused here: ED A0 80 comes to
    // 0xD800, so it drops to the end and uses up one byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) { i += 3; return r; }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r >= 0x10000 && r <= 0x10FFFF) { i += 4; return r; }
  }
  ++i;
  return 0xFFFD;
}

void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsAlnumLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits lower-cased text at runs of bytes other than a-z and 0-9.
template <class F>
void ForEachPart(std::string_view lower, F&& f) {
  // The bytes of a non-ASCII letter separate too: "café1" gives "caf" and "1".
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !IsAlnumLower(lower[i])) ++i;
    size_t start = i;
    while (i < lower.size() && IsAlnumLower(lower[i])) ++i;
    if (i > start) f(lower.substr(start, i - start));
  }
}

bool IsUpperByte(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xDE && b != 0xD7);
}

// Appends each candidate of 1 to 64 bytes the first time it occurs.
struct UniqueList {
  std::vector<std::string> out;
  void Add(std::string_view s) {
    if (s.empty() || s.size() > kMaxTermBytes) return;
    for (const auto& have : out)
      if (have == s) return;
    out.emplace_back(s);
  }
};

bool ExcludedAnnotation(std::string_view key) {
  return key == "kubectl.kubernetes.io/last-applied-configuration" || key.starts_with("checksum/") ||
         key.starts_with("banzaicloud.io/last-applied") || key.starts_with("kapp.k14s.io/original");
}

// Guards g_pool. Tables in the pool are empty, and buildTokens relies on that, since it adds to
// the weights it finds.
std::mutex g_pool_mu;
std::vector<std::unique_ptr<TokenTable>> g_pool;

void AddTerms(TokenTable& t, const std::vector<std::string>& terms, float w) {
  // A term not yet in the table starts at 0. For the name "web", tokenize gives "web" and
  // prefixTokens gives "we" and "web", so at weight 3 each "web" reaches 6 and "we" 3.
  for (const auto& term : terms) t[term] += w;
}

}  // namespace

std::string UnicodeLower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
  std::string out;
  out.reserve(s.size());
  // ASCII text keeps its byte length. The decoding path below may not: one invalid byte comes out
  // as the three bytes of U+FFFD.
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r >= 'A' && r <= 'Z') r += 32;
    else if (r >= 0x80 && loc) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    EncodeRune(r, out);
  }
  return out;
}

std::vector<std::string> splitCamelCaseAdvanced(std::string_view text) {
  // Returned as it is, capitals kept, and an empty text gives one empty string; the length test in
  // tokenize filters both out.
  if (text.size() < 2) return {std::string(text)};
  std::vector<std::string> out;
  auto emit = [&](size_t from, size_t to) {
    if (to - from >= 2) {
      // Lower-casing has to follow the cut, because the cuts are found by the capitals.
      out.push_back(UnicodeLower(text.substr(from, to - from)));
    }
  };
  size_t start = 0;
  bool prevUpper = false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool upper = IsUpperByte(static_cast<unsigned char>(text[i]));
    // A capital after a non-capital opens a new piece: "myPod" gives "my" and "pod". Separators do
    // not cut here, so "my-Pod" gives "my-" and "pod".
    if (i > 0 && upper && !prevUpper) {
      if (start < i) emit(start, i);
      start = i;
    }
    // The last capital of a run belongs to the word it begins. In "HTTPServer" nothing is cut
    // until the S at index 4, whose next byte is not a capital: "http" is emitted there and
    // "server" at the end.
    if (upper && i + 1 < text.size() && !IsUpperByte(static_cast<unsigned char>(text[i + 1]))) {
      if (start < i) {
        emit(start, i);
        start = i;
      }
      upper = false;
    }
    prevUpper = upper;
  }
  if (start < text.size()) emit(start, text.size());
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  UniqueList list;
  std::string lower = UnicodeLower(text);
  // The whole text may be a single byte, unlike the pieces and parts. "myPod-1" gives "mypod-1",
  // "my", "pod-1" and "mypod"; its part "1" is too short.
  if (!text.empty()) list.Add(lower);
  for (const auto& piece : splitCamelCaseAdvanced(text))
    if (piece.size() >= 2) list.Add(piece);
  ForEachPart(lower, [&](std::string_view part) {
    if (part.size() >= 2) list.Add(part);
  });
  // A member is not moved implicitly on return, so without the move the vector would be copied.
  return std::move(list.out);
}

std::vector<std::string> prefixTokens(std::string_view text) {
  UniqueList list;
  std::string lower = UnicodeLower(text);
  ForEachPart(lower, [&](std::string_view part) {
    // "api-server" gives "ap", "api", "se", "ser", "serv", "serve" and "server"; a one-byte part
    // gives nothing.
    for (size_t j = 2; j <= std::min(kMaxPrefixBytes, part.size()); ++j) list.Add(part.substr(0, j));
  });
  return std::move(list.out);
}

std::vector<std::string_view> partStarts(std::string_view lower) {
  std::vector<std::string_view> out;
  ForEachPart(lower, [&](std::string_view part) {
    // The views point into the caller's text, which must outlive them.
    if (part.size() >= 2) out.push_back(part.substr(0, std::min(kMaxPrefixBytes, part.size())));
  });
  return out;
}

std::vector<std::string_view> heldPartTerms(std::string_view lower) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !IsAlnumLower(lower[i])) ++i;
    const size_t start = i;
    while (i < lower.size() && IsAlnumLower(lower[i])) ++i;
    const size_t size = i - start;
    // A part at offset 0 may be the end of a longer part of the name, as "pay" is in "repay", so
    // it proves no term.
    if (size < 2 || start == 0) continue;
    // With a separator after it the part is complete and stands as a whole term; one over 64 bytes
    // was never stored. The last part may go on in the name, so only its prefix is certain:
    // "pay-api-gateway" gives "api" and "gatewa".
    if (i < lower.size()) {
      if (size <= kMaxTermBytes) out.push_back(lower.substr(start, size));
    } else {
      out.push_back(lower.substr(start, std::min(kMaxPrefixBytes, size)));
    }
  }
  return out;
}

std::unique_ptr<TokenTable> buildTokens(const SearchableResource& r) {
  std::unique_ptr<TokenTable> t;
  {
    // The lock ends with this block: once popped, the table belongs to this call alone and is
    // filled without holding up others.
    std::lock_guard lock(g_pool_mu);
    if (!g_pool.empty()) {
      t = std::move(g_pool.back());
      g_pool.pop_back();
    }
  }
  if (!t) {
    t = std::make_unique<TokenTable>();
    t->reserve(64);
  }
  AddTerms(*t, tokenize(r.Name), 3.0f);
  AddTerms(*t, prefixTokens(r.Name), 3.0f);
  AddTerms(*t, tokenize(r.Namespace), 2.0f);
  AddTerms(*t, tokenize(r.Kind), 3.4f);
  AddTerms(*t, prefixTokens(r.Kind), 3.4f);
  // The plural adds to the kind's terms at a lower weight. An empty kind never reaches the
  // pluralizer.
  if (!r.Kind.empty()) AddTerms(*t, tokenize(utils::PluralizeKind(UnicodeLower(r.Kind))), 2.6f);
  AddTerms(*t, tokenize(r.Group), 0.8f);
  AddTerms(*t, tokenize(r.Version), 0.8f);
  AddTerms(*t, tokenize(r.Description), 1.2f);
  if (r.Labels) {
    for (const auto& [k, v] : *r.Labels) {
      AddTerms(*t, tokenize(k), 1.2f);
      AddTerms(*t, tokenize(v), 1.2f);
    }
  }
  // A Secret's annotations can hold its content (the last applied
  // configuration is the whole object), so they are never made searchable.
  bool secret = r.Group.empty() && r.Kind == "Secret";
  if (r.Annotations && !secret) {
    for (const auto& [k, v] : *r.Annotations) {
      AddTerms(*t, tokenize(k), 1.0f);
      if (v.size() <= kMaxAnnotationValueBytes && !ExcludedAnnotation(k)) AddTerms(*t, tokenize(v), 1.0f);
    }
  }
  if (r.Keywords)
    for (const auto& k : *r.Keywords) AddTerms(*t, tokenize(k), 1.5f);
  return t;
}

void putTokens(std::unique_ptr<TokenTable> t) {
  // A refused table is freed on return, so one huge document does not keep its memory in the pool.
  if (!t || t->size() > kMaxPooledTerms) return;
  // Emptied before the lock is taken, so other threads do not wait while the strings are freed.
  t->clear();
  std::lock_guard lock(g_pool_mu);
  g_pool.push_back(std::move(t));
}

PreparedResource prepareResource(const SearchableResource& r) {
  PreparedResource p;
  p.Resource = r;
  prepareTerms(p);
  return p;
}

void prepareTerms(PreparedResource& p) {
  auto t = buildTokens(p.Resource);
  p.Tokens.clear();
  p.TermList.clear();
  p.Tokens.reserve(t->size());
  p.TermList.reserve(t->size());
  // The keys are const, so the terms are copied, in the hash table's order, which carries no
  // meaning. Widening keeps the float's rounding: 3.4f becomes about 3.4000000954.
  for (const auto& [term, w] : *t) {
    p.Tokens.emplace(term, static_cast<double>(w));
    p.TermList.push_back(term);
  }
  putTokens(std::move(t));
}

}  // namespace halcyra::search
