#include "query/hybrid_ranker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "index/hnsw_index.h"
#include "query/keyword_tokenizer.h"
#include "storage/chunk_store.h"

namespace tessark {

namespace {

uint64_t pageKeyOf(const QueryResult& r) { return (uint64_t{r.doc_id} << 32) | r.page_number; }

// Min-max to [0, 1]; a list of equal scores carries no spread, so all get 1.
template <typename Set>
void normalise(const std::vector<std::pair<uint64_t, float>>& list, Set&& set) {
  if (list.empty()) return;
  float lo = list.front().second;
  float hi = lo;
  for (const auto& item : list) {
    lo = std::min(lo, item.second);
    hi = std::max(hi, item.second);
  }
  for (const auto& item : list) {
    const float norm = hi > lo ? (item.second - lo) / (hi - lo) : 1.0f;
    set(item.first, item.second, norm);
  }
}

// A term's identity within one query: equal terms, equal keys. A collision
// only credits a pair the passage lacks, so a 64-bit mix is enough; the
// first 8 bytes come ready from the tokeniser, and most terms are no longer.
uint64_t termKey(const char* bytes, std::size_t length, uint64_t head) {
  uint64_t h = (head ^ length) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 8; i < length; ++i) {
    h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  }
  return h;
}

uint64_t pairKey(uint64_t first, uint64_t second) {
  return (first * 0xC2B2AE3D27D4EB4Full) ^ second;
}

// The key of a term held in a string, which has no slack after its bytes.
uint64_t keyOfTerm(const std::string& term) {
  char head[sizeof(uint64_t)] = {};
  std::memcpy(head, term.data(), std::min(term.size(), sizeof head));
  return termKey(term.data(), term.size(), KeywordTokenizer::headOf(head, term.size()));
}

// The keys of a text's terms, in text order.
std::vector<uint64_t> termKeys(KeywordTokenizer& tokenizer, std::string_view text) {
  std::vector<uint64_t> keys;
  tokenizer.forEachTerm(text, [&](const char* bytes, std::size_t length, uint64_t head) {
    keys.push_back(termKey(bytes, length, head));
  });
  return keys;
}

}  // namespace

HybridRanker::HybridRanker(const ChunkStore* chunk_store, const HNSWIndex* hnsw_index,
                           const KeywordIndex* keyword_index)
    : chunk_store_(chunk_store), hnsw_index_(hnsw_index), keyword_index_(keyword_index) {}

void HybridRanker::rank(const CombinedQuery& q, const float* embedding,
                        const std::unordered_set<uint64_t>* allowed,
                        QueryResponse& response) const {
  const ScoredList nearest = nearestChunks(q.hybrid, embedding, allowed);
  const KeywordHits keyword = keywordHits(q, nearest, allowed);
  const Candidates candidates = gatherCandidates(nearest, keyword, allowed);
  std::vector<QueryResult> rows;
  std::vector<ScoreParts> parts;
  readRows(candidates, q.hybrid, embedding, rows, parts);
  mixPageEvidence(keyword, q.hybrid, rows, parts);
  addPassageEvidence(q, rows);
  keepBest(q, rows, parts, response);
}

HybridRanker::ScoredList HybridRanker::nearestChunks(
    const HybridParams& p, const float* embedding,
    const std::unordered_set<uint64_t>* allowed) const {
  ScoredList nearest;
  if (hnsw_index_ == nullptr || embedding == nullptr || p.vector_depth <= 0) return nearest;
  const auto depth = static_cast<int32_t>(
      std::min<std::size_t>(static_cast<std::size_t>(p.vector_depth), hnsw_index_->size()));
  if (depth > 0) nearest = hnsw_index_->knnSearch(embedding, depth, -1);
  if (allowed != nullptr) {
    nearest.erase(std::remove_if(nearest.begin(), nearest.end(),
                                 [&](const auto& c) { return allowed->count(c.first) == 0; }),
                  nearest.end());
  }
  for (auto& candidate : nearest) candidate.second = 1.0f - candidate.second;
  return nearest;
}

KeywordHits HybridRanker::keywordHits(const CombinedQuery& q, const ScoredList& nearest,
                                      const std::unordered_set<uint64_t>* allowed) const {
  if (keyword_index_ == nullptr) return KeywordHits{};
  const HybridParams& p = q.hybrid;
  std::vector<uint64_t> probes;
  probes.reserve(nearest.size());
  for (const auto& candidate : nearest) probes.push_back(candidate.first);
  return keyword_index_->search(q.query_text, p.bm25_depth, Bm25Params{p.bm25_k1, p.bm25_b},
                                allowed, probes, p.page_depth);
}

HybridRanker::Candidates HybridRanker::gatherCandidates(
    const ScoredList& nearest, const KeywordHits& keyword,
    const std::unordered_set<uint64_t>* allowed) {
  Candidates candidates;
  normalise(nearest, [&](uint64_t id, float raw, float norm) {
    Candidate& c = candidates[id];
    c.vector = raw;
    c.vector_norm = norm;
    c.has_vector = true;
  });
  normalise(keyword.chunks, [&](uint64_t id, float raw, float norm) {
    Candidate& c = candidates[id];
    c.bm25 = raw;
    c.bm25_norm = norm;
  });
  // The best pages of the whole index bring every passage they hold: the
  // answer often sits on the page that matches the question best, in a
  // passage that matches it less well than passages elsewhere.
  for (const uint64_t id : keyword.best_page_chunks) {
    if (allowed == nullptr || allowed->count(id) != 0) candidates.try_emplace(id);
  }
  return candidates;
}

void HybridRanker::readRows(const Candidates& candidates, const HybridParams& p,
                            const float* embedding, std::vector<QueryResult>& rows,
                            std::vector<ScoreParts>& parts) const {
  rows.reserve(candidates.size());
  parts.reserve(candidates.size());
  for (const auto& entry : candidates) {
    const Candidate& c = entry.second;
    ScoreParts part;
    const bool stored = chunk_store_->read(entry.first, [&](const ChunkNode& chunk) {
      rows.push_back(makeQueryResult(chunk));
      if (c.has_vector) {
        part.vector = c.vector;
      } else if (embedding != nullptr) {
        float dot = 0.0f;
        for (int i = 0; i < kEmbeddingDim; ++i) dot += embedding[i] * chunk.embedding[i];
        part.vector = dot;
      }
    });
    if (!stored) continue;
    part.bm25 = c.bm25;
    part.fused = p.bm25_weight * c.bm25_norm + p.vector_weight * c.vector_norm;
    parts.push_back(part);
  }
}

void HybridRanker::mixPageEvidence(const KeywordHits& keyword, const HybridParams& p,
                                   std::vector<QueryResult>& rows, std::vector<ScoreParts>& parts) {
  // Each candidate's page BM25, min-max normalised over the candidates'
  // pages (a page holding no query word scores 0). The best pages' scores
  // come first; the chunks' own page scores fill in the other pages.
  std::unordered_map<uint64_t, float> page_bm25;  // page key -> page BM25
  for (const auto& [key, score] : keyword.best_pages) page_bm25[key] = score;
  for (const QueryResult& r : rows) {
    const auto it = keyword.page_scores.find(r.chunk_id);
    if (it != keyword.page_scores.end()) page_bm25.emplace(pageKeyOf(r), it->second);
  }
  auto pageScore = [&](const QueryResult& r) {
    const auto it = page_bm25.find(pageKeyOf(r));
    return it != page_bm25.end() ? it->second : 0.0f;
  };
  float page_lo = INFINITY;
  float page_hi = -INFINITY;
  for (const QueryResult& r : rows) {
    const float score = pageScore(r);
    page_lo = std::min(page_lo, score);
    page_hi = std::max(page_hi, score);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QueryResult& r = rows[i];
    ScoreParts& part = parts[i];
    const float score = pageScore(r);
    part.page = page_hi > page_lo ? (score - page_lo) / (page_hi - page_lo)
                                  : (page_hi > 0.0f ? 1.0f : 0.0f);
    r.vector_score = part.vector;
    r.keyword_score = part.bm25;
    r.page_score = part.page;
    r.score = (1.0f - p.page_mix) * part.fused + p.page_mix * part.page;
  }
}

namespace {

// A passage whose words are a quarter or more common words (articles,
// auxiliaries, pronouns) reads as sentences; menus, indexes, tables of
// contents and lists of links name a question's words without them.
constexpr float kProseShare = 0.25f;
// Terms the best passage lends the others: a few of its most telling, so
// that the words it uses for the question's subject count elsewhere too.
constexpr std::size_t kFeedbackTerms = 3;

}  // namespace

void HybridRanker::addPassageEvidence(const CombinedQuery& q,
                                      std::vector<QueryResult>& rows) const {
  const HybridParams& p = q.hybrid;
  if (rows.empty() || p.phrase_weight + p.prose_weight + p.feedback_weight <= 0.0f) return;
  KeywordTokenizer tokenizer;
  std::vector<uint64_t> asked = termKeys(tokenizer, q.query_text);
  std::vector<uint64_t> wanted;  // the question's pairs of adjacent terms
  for (std::size_t i = 1; i < asked.size(); ++i) wanted.push_back(pairKey(asked[i - 1], asked[i]));
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // A one-word question has no pairs, and phrase evidence no say.
  const float phrase_weight = wanted.empty() ? 0.0f : p.phrase_weight;
  // Every passage's terms as keys, back to back (passage i holds keys[starts[i]]
  // up to keys[starts[i + 1]]), so that the feedback reads no text again.
  std::vector<uint64_t> keys;
  std::vector<uint32_t> starts(rows.size() + 1);
  // A mark per pair of the question, cleared for each passage: a question
  // has few pairs, so a passage's pairs are looked up, not collected.
  std::vector<uint8_t> held(wanted.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    QueryResult& r = rows[i];
    starts[i] = static_cast<uint32_t>(keys.size());
    std::fill(held.begin(), held.end(), 0);
    std::size_t shared = 0;
    const KeywordTokenizer::Words found =
        tokenizer.findWords(std::string_view(r.text, strnlen(r.text, sizeof r.text)));
    for (std::size_t w = 0; w < found.count; ++w) {
      char* const bytes = found.folded + found.starts[w];
      std::size_t n = found.ends[w] - found.starts[w];
      uint64_t head = KeywordTokenizer::headOf(bytes, n);
      if (!KeywordTokenizer::wordToTerm(bytes, n, head)) continue;
      const uint64_t key = termKey(bytes, n, head);
      if (keys.size() > starts[i] && !wanted.empty()) {
        const uint64_t pair = pairKey(keys.back(), key);
        const auto it = std::lower_bound(wanted.begin(), wanted.end(), pair);
        if (it != wanted.end() && *it == pair) {
          uint8_t& mark = held[static_cast<std::size_t>(it - wanted.begin())];
          shared += mark == 0;
          mark = 1;
        }
      }
      keys.push_back(key);
    }
    const std::size_t terms = keys.size() - starts[i];
    const float phrase =
        wanted.empty() ? 0.0f : static_cast<float>(shared) / static_cast<float>(wanted.size());
    const float common = found.count == 0 ? 0.0f
                                          : static_cast<float>(found.count - terms) /
                                                static_cast<float>(found.count);
    const float prose = std::min(common / kProseShare, 1.0f);
    // Divided back to [0, 1]: a passage that matches in every way scores 1.
    r.score = (r.score + phrase_weight * phrase + p.prose_weight * prose) /
              (1.0f + phrase_weight + p.prose_weight);
  }
  starts[rows.size()] = static_cast<uint32_t>(keys.size());
  std::sort(asked.begin(), asked.end());
  addFeedbackEvidence(q, asked, keys, starts, rows);
}

std::vector<KeywordIndex::TermStats> HybridRanker::feedbackTerms(const QueryResult& best,
                                                                 const std::vector<uint64_t>& asked,
                                                                 double& average) const {
  std::vector<KeywordIndex::TermStats> stats = keyword_index_->termStats(
      std::string_view(best.text, strnlen(best.text, sizeof best.text)), average);
  // A term no other passage holds cannot lift one, and the question's own
  // terms are counted already.
  stats.erase(std::remove_if(stats.begin(), stats.end(),
                             [&](const KeywordIndex::TermStats& t) {
                               return t.df < 2 || std::binary_search(asked.begin(), asked.end(),
                                                                     keyOfTerm(t.term));
                             }),
              stats.end());
  // tf * idf ranks them within the one passage (its length is the same for
  // all); equal weights by term, for one order.
  const auto heavier = [](const KeywordIndex::TermStats& a, const KeywordIndex::TermStats& b) {
    const float wa = static_cast<float>(a.tf) * a.idf;
    const float wb = static_cast<float>(b.tf) * b.idf;
    return wa != wb ? wa > wb : a.term < b.term;
  };
  const std::size_t keep = std::min(stats.size(), kFeedbackTerms);
  std::partial_sort(stats.begin(), stats.begin() + static_cast<std::ptrdiff_t>(keep), stats.end(),
                    heavier);
  stats.resize(keep);
  return stats;
}

void HybridRanker::addFeedbackEvidence(const CombinedQuery& q, const std::vector<uint64_t>& asked,
                                       const std::vector<uint64_t>& keys,
                                       const std::vector<uint32_t>& starts,
                                       std::vector<QueryResult>& rows) const {
  const HybridParams& p = q.hybrid;
  if (p.feedback_weight <= 0.0f || keyword_index_ == nullptr) return;
  // The best passage so far, equal scores by chunk id as the rows are kept.
  const QueryResult* best = &rows.front();
  for (const QueryResult& r : rows) {
    if (r.score > best->score || (r.score == best->score && r.chunk_id < best->chunk_id)) {
      best = &r;
    }
  }
  double average = 0.0;
  const std::vector<KeywordIndex::TermStats> terms = feedbackTerms(*best, asked, average);
  if (terms.empty()) return;
  std::vector<uint64_t> wanted;
  for (const KeywordIndex::TermStats& t : terms) wanted.push_back(keyOfTerm(t.term));
  // Each passage's BM25 over the feedback terms, as the keyword index
  // weighs a passage, then divided by the best of them.
  std::vector<float> feedback(rows.size());
  std::vector<uint32_t> tf(wanted.size());
  float top = 0.0f;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::fill(tf.begin(), tf.end(), 0);
    for (uint32_t at = starts[i]; at < starts[i + 1]; ++at) {
      for (std::size_t k = 0; k < wanted.size(); ++k) tf[k] += keys[at] == wanted[k];
    }
    const double length = starts[i + 1] - starts[i];
    const double norm =
        p.bm25_k1 * (1.0 - p.bm25_b + p.bm25_b * (average > 0.0 ? length / average : 0.0));
    double score = 0.0;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      if (tf[k] != 0) score += terms[k].idf * tf[k] * (p.bm25_k1 + 1.0) / (tf[k] + norm);
    }
    feedback[i] = static_cast<float>(score);
    top = std::max(top, feedback[i]);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const float share = top > 0.0f ? feedback[i] / top : 0.0f;
    rows[i].score = (rows[i].score + p.feedback_weight * share) / (1.0f + p.feedback_weight);
  }
}

void HybridRanker::keepBest(const CombinedQuery& q, const std::vector<QueryResult>& rows,
                            const std::vector<ScoreParts>& parts, QueryResponse& response) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [](float score) { return std::isnan(score) ? -INFINITY : score; };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (key(rows[a].score) != key(rows[b].score)) return key(rows[a].score) > key(rows[b].score);
    return rows[a].chunk_id < rows[b].chunk_id;
  });
  const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(q.top_k));
  response.results.reserve(keep);
  response.parts.reserve(keep);
  const bool keep_copies = flagSet(q.keep_copies);
  // A passage shipped under several names (the same manual page twice, a
  // licence in every package) takes one row, at the best of its places; the
  // others are counted on it. Candidates beyond the kept rows still count.
  std::unordered_map<std::string_view, std::size_t> kept;  // text -> row
  for (const std::size_t i : order) {
    const QueryResult& row = rows[i];
    const std::string_view text(row.text, strnlen(row.text, sizeof row.text));
    if (!keep_copies) {
      const auto [it, fresh] = kept.emplace(text, response.results.size());
      if (!fresh) {
        ++response.parts[it->second].copies;
        continue;
      }
    }
    if (response.results.size() == keep) {
      if (keep_copies) break;
      kept.erase(text);
      continue;
    }
    response.results.push_back(row);
    response.parts.push_back(parts[i]);
  }
}

}  // namespace tessark
