#include "query/hybrid_ranker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

// Calls fn(pair key) for each pair of adjacent terms of a text, in order.
template <typename Fn>
void forEachPair(KeywordTokenizer& tokenizer, std::string_view text, Fn&& fn) {
  uint64_t previous = 0;
  bool first = true;
  tokenizer.forEachTerm(text, [&](const char* bytes, std::size_t length, uint64_t head) {
    const uint64_t key = termKey(bytes, length, head);
    if (!first) fn(pairKey(previous, key));
    previous = key;
    first = false;
  });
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
  addPhraseEvidence(q, rows);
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

void HybridRanker::addPhraseEvidence(const CombinedQuery& q, std::vector<QueryResult>& rows) {
  const float weight = q.hybrid.phrase_weight;
  if (weight <= 0.0f || rows.empty()) return;
  KeywordTokenizer tokenizer;
  std::vector<uint64_t> wanted;
  forEachPair(tokenizer, q.query_text, [&](uint64_t pair) { wanted.push_back(pair); });
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  if (wanted.empty()) return;  // a one-word question has no pairs
  // A mark per pair of the question, cleared for each passage: a question
  // has few pairs, so a passage's pairs are looked up, not collected.
  std::vector<uint8_t> held(wanted.size());
  for (QueryResult& r : rows) {
    std::fill(held.begin(), held.end(), 0);
    std::size_t shared = 0;
    forEachPair(tokenizer, std::string_view(r.text, strnlen(r.text, sizeof r.text)),
                [&](uint64_t pair) {
                  const auto it = std::lower_bound(wanted.begin(), wanted.end(), pair);
                  if (it == wanted.end() || *it != pair) return;
                  uint8_t& mark = held[static_cast<std::size_t>(it - wanted.begin())];
                  shared += mark == 0;
                  mark = 1;
                });
    // Divided back to [0, 1]: a passage that matches in every way scores 1.
    const float phrase = static_cast<float>(shared) / static_cast<float>(wanted.size());
    r.score = (r.score + weight * phrase) / (1.0f + weight);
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
