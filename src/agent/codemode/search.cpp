/*
 * Ranks tools against a free-text query. Query and records go through the same search_terms(), so
 * words meet in the same split, lower-cased and stemmed form; rank_tools() then scores each record
 * with BM25 plus name bonuses and sorts. match_key() is a separate path that compares the query as
 * a whole with a tool's name, and a hit there outranks any score. Nothing is kept between calls,
 * so word counts and weights are computed from the records passed in.
 */
#include "agent/codemode/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"

namespace velmoran::agent::codemode {

namespace {

constexpr std::array<std::string_view, 21> kStopWords = {"a",    "an", "and", "are",  "as",   "at",   "be",
                                                          "by",   "for", "from", "in",  "is",   "it",   "of",
                                                          "on",   "or", "that", "the", "this", "to",   "with"};

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Puts a space before a capital that follows a lower-case letter or digit, or that ends a run of
// capitals because a lower-case letter comes next. "JSONParser" becomes "JSON Parser", while
// "getURL" becomes "get URL" with the run left whole. Bytes outside ASCII are copied and never
// cause a split.
std::string split_camel_case(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i > 0 && ascii_upper(c)) {
      const char before = text[i - 1];
      const bool after_lower = i + 1 < text.size() && ascii_lower(text[i + 1]);
      if (ascii_lower(before) || ascii_digit(before) || (ascii_upper(before) && after_lower)) out += ' ';
    }
    out += c;
  }
  return out;
}

std::string stem(std::string word) {
  // The cast matters where char is signed: a UTF-8 byte would be negative there and pass as ASCII.
  if (!std::ranges::all_of(word, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return word;
  const auto ends = [&](std::string_view tail) { return word.ends_with(tail); };
  const std::size_t n = word.size();
  if (n <= 3) return word;
  // The order of the rules counts: the plain "s" rule, if tried first, would turn "entries" into
  // "entrie" and "boxes" into "boxe". "uses" has four letters, so it falls through to that rule
  // and gives "use".
  if (n >= 5 && ends("ies")) return word.substr(0, n - 3) + "y";
  if (n >= 5 && (ends("ches") || ends("shes") || ends("sses") || ends("xes") || ends("zes"))) return word.substr(0, n - 2);
  if (ends("s") && !ends("ss")) return word.substr(0, n - 1);
  return word;
}

// The body keeps counts, since BM25 needs the frequency of a term; for name and namespace it
// matters just whether a term occurs. length counts body terms with repeats.
struct SearchDocument {
  std::unordered_map<std::string, std::size_t> body;
  std::size_t length = 0;
  std::unordered_set<std::string> name_terms;
  std::unordered_set<std::string> namespace_terms;
  std::vector<std::string> tail_terms;
};

SearchDocument document_of(const tools::SearchRecord& record) {
  SearchDocument doc;
  for (auto& term : search_terms(record.schema_text)) {
    ++doc.body[std::move(term)];
    ++doc.length;
  }
  for (auto& term : search_terms(record.name)) doc.name_terms.insert(std::move(term));
  for (auto& term : search_terms(record.namespace_text)) doc.namespace_terms.insert(std::move(term));
  // The tail is what follows the last "__": "mcp__github__create_issue" gives "create" and
  // "issue". A name without "__" is its own tail.
  const std::size_t cut = record.name.rfind("__");
  doc.tail_terms = search_terms(cut == std::string_view::npos ? record.name : record.name.substr(cut + 2));
  return doc;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
  // Splitting has to come before lower-casing, which wipes out the capitals it looks for.
  const std::string lowered = text::unicode_lower(split_camel_case(text));
  std::vector<std::string> terms;
  std::string word;
  const auto flush = [&] {
    // Stop words are tested before stemming, so the list holds words as they are written.
    if (!word.empty() && std::ranges::find(kStopWords, word) == kStopWords.end()) terms.push_back(stem(word));
    word.clear();
  };
  for (std::size_t i = 0; i < lowered.size();) {
    const std::size_t start = i;
    // next_code_point moves i past the character, so start to i spans its bytes and the loop needs
    // no increment.
    if (text::unicode_alnum(text::next_code_point(lowered, i))) {
      word.append(lowered, start, i - start);
    } else {
      flush();
    }
  }
  flush();
  return terms;
}

std::string match_key(std::string_view text) {
  const std::string lowered = text::unicode_lower(text::trim(text));
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    const char32_t cp = text::next_code_point(lowered, i);
    // A kept character is ASCII, so the narrowing cast loses nothing; any other becomes one "_"
    // however many bytes it took.
    const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '$';
    out += kept ? static_cast<char>(cp) : '_';
  }
  return out;
}

std::vector<std::string> rank_tools(std::string_view query, const std::vector<tools::SearchRecord>& records,
                                    std::size_t limit) {
  std::vector<std::string> terms;
  for (auto& term : search_terms(query)) {
    // A word repeated in the query counts once, in the score as well as in the number of matched
    // terms.
    if (std::ranges::find(terms, term) == terms.end()) terms.push_back(std::move(term));
  }
  if (terms.empty() || records.empty()) return {};

  std::vector<SearchDocument> docs;
  std::size_t total = 0;
  for (const auto& record : records) {
    docs.push_back(document_of(record));
    total += docs.back().length;
  }
  const double n_docs = static_cast<double>(docs.size());
  double mean = static_cast<double>(total) / n_docs;
  // When no record has schema text the mean is 0, and norm below would divide 0 by 0.
  if (mean == 0) mean = 1.0;

  std::vector<double> weights;
  double weight_sum = 0;
  for (const auto& term : terms) {
    double having = 0;
    for (const auto& doc : docs) {
      having += doc.body.contains(term) || doc.name_terms.contains(term) || doc.namespace_terms.contains(term);
    }
    // The + 1 keeps the weight above zero even for a term found in every record. With two records,
    // a term in one weighs log(2), about 0.69, and a term in both log(1.2), about 0.18.
    weights.push_back(std::log((n_docs - having + 0.5) / (having + 0.5) + 1));
    weight_sum += weights.back();
  }
  const std::string wanted = match_key(query);

  struct Row {
    std::size_t record;
    std::size_t matched;
    double score;
    bool exact;
  };
  std::vector<Row> rows;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    const auto& doc = docs[d];
    const double norm = 1.2 * (0.25 + 0.75 * static_cast<double>(doc.length) / mean);
    double score = 0;
    std::size_t matched = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto found = doc.body.find(terms[t]);
      const double f = found == doc.body.end() ? 0 : static_cast<double>(found->second);
      const double bonus = (doc.name_terms.contains(terms[t]) ? 3.0 : 0) + (doc.namespace_terms.contains(terms[t]) ? 0.5 : 0);
      // Repeats count for less and less: at average length norm is 1.2, so one occurrence gives 1
      // and three give about 1.57, with 2.2 as the ceiling. The name bonus of 3 therefore beats
      // any number of repeats in the body.
      const double part = f * 2.2 / (f + norm) + bonus;
      if (part > 0) ++matched;
      score += part * weights[t];
    }
    // Weights are positive, so zero means that no term matched.
    if (score == 0) continue;
    // all_of is true for an empty list, so a tail without terms has to be ruled out first.
    if (!doc.tail_terms.empty() &&
        std::ranges::all_of(doc.tail_terms, [&](const std::string& t) { return std::ranges::find(terms, t) != terms.end(); })) {
      score += weight_sum;
    }
    const std::string key = match_key(records[d].name);
    const bool exact = key == wanted || key.ends_with("__" + wanted);
    rows.push_back({d, matched, score, exact});
  }
  std::ranges::stable_sort(rows, [](const Row& a, const Row& b) {
    if (a.exact != b.exact) return a.exact;
    if (a.matched != b.matched) return a.matched > b.matched;
    // strong_order is a total order over doubles, as the sort requires; equal rows keep the order
    // of the records.
    return std::strong_order(a.score, b.score) > 0;
  });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) names.emplace_back(records[rows[i].record].name);
  return names;
}

}  // namespace velmoran::agent::codemode
