// The terms of a search document and their weights. Terms are lower-case
// byte strings of 1 to 64 bytes; the query side splits its text with the same
// tokenize, so both sides agree on what a term is. Pure functions and a
// process-wide table pool; all safe to call from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "search/storage/compact_types.h"

namespace halcyra::search {

// Lower-cases with the full Unicode simple case mapping, as Go's
// strings.ToLower does (invalid UTF-8 becomes U+FFFD once the text holds
// anything but ASCII).
std::string UnicodeLower(std::string_view s);

// The whole lower-cased text, its camel-case pieces and its parts split at
// [^a-z0-9]+, each of 1 to 64 bytes, each once, in order of first appearance.
std::vector<std::string> tokenize(std::string_view text);
// The leading 2 to 6 bytes of each lower-cased part, each once.
std::vector<std::string> prefixTokens(std::string_view text);
// The longest prefix term of each part of 2 or more bytes of lower-cased
// text (its first 2 to 6 bytes), in order, repeats kept.
std::vector<std::string_view> partStarts(std::string_view lower);
// Terms that a name holding lower-cased text past its first byte holds
// among its own name terms: each part of the text with a separator on both
// sides (a part of the name as well), and the first 2 to 6 bytes of a last
// part with a separator before it (the start of a part of the name).
std::vector<std::string_view> heldPartTerms(std::string_view lower);
// Lower-cased pieces cut at case changes, by bytes: A-Z and 0xC0-0xDE (but
// not 0xD7) count as capitals, UTF-8 lead bytes included. Pieces shorter
// than 2 bytes are dropped; a text under 2 bytes is returned alone.
std::vector<std::string> splitCamelCaseAdvanced(std::string_view text);

// Term to weight; weights of one term from several fields add up.
using TokenTable = boost::unordered_flat_map<std::string, float>;

// The document's terms and weights in a table from the pool; hand it back
// with putTokens once the terms are stored. A core-group Secret gives no
// annotation terms (its annotations may carry its content).
std::unique_ptr<TokenTable> buildTokens(const SearchableResource& r);
// Empties the table and returns it to the pool, unless it holds more than
// 4096 terms.
void putTokens(std::unique_ptr<TokenTable> t);

PreparedResource prepareResource(const SearchableResource& r);
// The terms of p.Resource into p.Tokens and p.TermList, replacing theirs.
void prepareTerms(PreparedResource& p);

}  // namespace halcyra::search
