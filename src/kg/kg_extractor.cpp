#include "kg/kg_extractor.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/ascii.h"

namespace tessark {

namespace {

constexpr const char* kProperNoun = "PROPER_NOUN";
constexpr const char* kTechnicalTerm = "TECHNICAL_TERM";

using ascii::isDigit;
using ascii::isPunct;
using ascii::isUpper;

// The bytes a word token is made of.
inline bool isWordByte(char c) {
  return ascii::isAlnum(static_cast<unsigned char>(c)) || c == '-' || c == '\'';
}

// Offsets are 32-bit in the Entity record; a sentence beyond 2 GiB saturates
// rather than wrapping into negative offsets.
inline int32_t toOffset(std::size_t pos) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::min(pos, kMax));
}

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::toLower(c);
  return out;
}

// Lowering maps letters onto letters, so trimming first and lowering the
// remainder gives the same bytes as lowering first.
std::string normalizeView(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && ascii::isSpace(text[first])) ++first;
  while (last > first && ascii::isSpace(text[last - 1])) --last;
  while (first < last && isPunct(text[first])) ++first;
  while (last > first && isPunct(text[last - 1])) --last;
  return lowerCopy(text.substr(first, last - first));
}

template <typename Fn>
void forEachSentence(std::string_view text, Fn&& fn) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      fn(text.substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  if (begin < text.size()) fn(text.substr(begin));
}

struct TokenView {
  std::string_view word;
  std::size_t pos;
};

void tokenizeInto(std::string_view text, std::vector<TokenView>& out) {
  out.clear();
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && isWordByte(text[i])) {
      if (!in_word) {
        start = i;
        in_word = true;
      }
    } else if (in_word) {
      out.push_back({text.substr(start, i - start), start});
      in_word = false;
    }
  }
}

// Built on first use; C++11 guarantees concurrent first callers wait for one
// construction.
const std::unordered_set<std::string>& entityStopwords() {
  static const std::unordered_set<std::string> kStopwords = {
      "she",  "he",   "the",   "a",    "an",  "is",  "in",   "of",   "and", "to",   "for",
      "with", "on",   "at",    "by",   "it",  "or",  "as",   "be",   "we",  "they", "i",
      "me",   "my",   "his",   "her",  "its", "not", "this", "that", "do",  "did",  "was",
      "are",  "were", "has",   "have", "had", "but", "if",   "so",   "no",  "yes",  "how",
      "what", "when", "where", "who",  "why", "dr",  "mr",   "mrs",  "ms"};
  return kStopwords;
}

// Candidates by normalised text; a key is found once and keeps the entity
// of the highest confidence any rule gave it.
using Found = std::unordered_map<std::string, Entity>;

Entity makeEntity(const std::string& key, const char* type, float confidence, std::size_t start,
                  std::size_t end) {
  return Entity{key, type, toOffset(start), toOffset(end), confidence};
}

// Adds the entity unless its key is empty or already found.
void addIfNew(Found& found, std::string key, const char* type, float confidence, std::size_t start,
              std::size_t end) {
  if (key.empty() || found.find(key) != found.end()) return;
  Entity e = makeEntity(key, type, confidence, start, end);
  found.emplace(std::move(key), std::move(e));
}

// A token that is one of the domain terms, lowered byte by byte.
void addDomainTerm(const std::vector<std::string>& domain_terms, const TokenView& tok,
                   std::string& lowered, Found& found) {
  if (domain_terms.empty()) return;
  lowered.assign(tok.word);
  for (char& c : lowered) c = ascii::toLower(c);
  if (std::find(domain_terms.begin(), domain_terms.end(), lowered) == domain_terms.end()) return;
  addIfNew(found, normalizeView(tok.word), kTechnicalTerm, KGExtractor::kDomainTermConfidence,
           tok.pos, tok.pos + tok.word.size());
}

// A run of capitalised tokens starting at token u; the sentence's first word
// is capitalised anyway and never starts one. At most five words, so every
// token costs O(1). Replaces an entity of strictly lower confidence only.
void addCapitalisedRun(const std::vector<TokenView>& tokens, std::size_t u, std::string& phrase,
                       Found& found) {
  const TokenView& tok = tokens[u];
  if (u < 1 || !isUpper(tok.word[0]) || tok.word.size() < 2) return;
  phrase.assign(tok.word);
  std::size_t last = u;
  for (std::size_t k = u + 1; k < tokens.size() && k <= u + 4 && isUpper(tokens[k].word[0]); ++k) {
    phrase.push_back(' ');
    phrase.append(tokens[k].word);
    last = k;
  }
  std::string key = normalizeView(phrase);
  if (key.empty()) return;
  const float confidence = last > u ? KGExtractor::kPhraseConfidence : KGExtractor::kWordConfidence;
  const std::size_t end = tokens[last].pos + tokens[last].word.size();
  auto it = found.find(key);
  if (it == found.end()) {
    Entity e = makeEntity(key, kProperNoun, confidence, tok.pos, end);
    found.emplace(std::move(key), std::move(e));
  } else if (it->second.confidence < confidence) {
    it->second = makeEntity(key, kProperNoun, confidence, tok.pos, end);
  }
}

// A token of two or more upper-case letters and digits.
void addAcronym(const TokenView& tok, Found& found) {
  if (tok.word.size() < 2 || !std::all_of(tok.word.begin(), tok.word.end(),
                                          [](char c) { return isUpper(c) || isDigit(c); })) {
    return;
  }
  addIfNew(found, normalizeView(tok.word), kProperNoun, KGExtractor::kAcronymConfidence, tok.pos,
           tok.pos + tok.word.size());
}

// The kMaxEntities best candidates, stopwords and one-byte keys left out.
std::vector<Entity> bestEntities(Found& found) {
  const auto& stopwords = entityStopwords();
  std::vector<Entity> out;
  out.reserve(found.size());
  for (auto& entry : found) {
    if (entry.first.size() < 2 || stopwords.count(entry.first) != 0) continue;
    out.push_back(std::move(entry.second));
  }
  // Keys are unique, so (confidence desc, text asc) is a total order and the
  // cut keeps the same set whatever order the hash map iterated in. A partial
  // sort keeps a flood of candidates linear in the text.
  auto better = [](const Entity& a, const Entity& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.text < b.text;
  };
  const std::size_t keep = std::min(out.size(), KGExtractor::kMaxEntities);
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    better);
  out.resize(keep);
  return out;
}

}  // namespace

KGExtractor::KGExtractor() = default;

void KGExtractor::addDomainTerms(const std::vector<std::string>& terms) {
  domain_terms_.reserve(domain_terms_.size() + terms.size());
  for (const auto& term : terms) domain_terms_.push_back(lowerCopy(term));
}

std::string KGExtractor::toLower(const std::string& text) const { return lowerCopy(text); }

std::string KGExtractor::normalize(const std::string& text) const { return normalizeView(text); }

bool KGExtractor::isCapitalized(const std::string& text) const {
  return !text.empty() && isUpper(text[0]);
}

std::vector<std::string> KGExtractor::splitSentences(const std::string& text) const {
  std::vector<std::string> sentences;
  forEachSentence(text, [&](std::string_view s) { sentences.emplace_back(s); });
  return sentences;
}

std::vector<KGExtractor::PositionedToken> KGExtractor::tokenizeWithPositions(
    const std::string& text) const {
  std::vector<TokenView> views;
  tokenizeInto(text, views);
  std::vector<PositionedToken> tokens;
  tokens.reserve(views.size());
  for (const auto& t : views) tokens.emplace_back(std::string(t.word), toOffset(t.pos));
  return tokens;
}

std::vector<Entity> KGExtractor::extract(const std::string& text) const {
  Found found;
  std::vector<TokenView> tokens;
  std::string lowered;
  std::string phrase;
  forEachSentence(text, [&](std::string_view sentence) {
    tokenizeInto(sentence, tokens);
    for (std::size_t u = 0; u < tokens.size(); ++u) {
      // Domain terms first, so a capitalised term keeps its type and 0.85:
      // the run rule only replaces a strictly lower confidence.
      addDomainTerm(domain_terms_, tokens[u], lowered, found);
      addCapitalisedRun(tokens, u, phrase, found);
      addAcronym(tokens[u], found);
    }
  });
  return bestEntities(found);
}

}  // namespace tessark
