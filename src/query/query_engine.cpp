#include "query/query_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "index/hnsw_index.h"
#include "kg/kg_expander.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "query/classic_ranker.h"
#include "query/keyword_index.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"

namespace tessark {

namespace {

constexpr int32_t kMaxExpansion = 5;
// Objects link to their chunks through edges of this name, in either
// direction; at most kFilterObjects matching objects are followed.
constexpr const char* kSourceDocument = "sourceDocument";
constexpr int32_t kFilterObjects = 10000;
constexpr const char* kTruncationNote = "\n[Context truncated for length]";

// trunc(bytes / chars_per_token) as a token count, saturated instead of
// overflowing when the ratio is tiny.
int64_t tokensFor(std::size_t bytes, float chars_per_token) {
  const float tokens = static_cast<float>(bytes) / chars_per_token;
  if (!(tokens < static_cast<float>(std::numeric_limits<int32_t>::max()))) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int64_t>(tokens);
}

}  // namespace

QueryEngine::QueryEngine(const ChunkStore* chunk_store, const HNSWIndex* hnsw_index,
                         const PageIndex* page_index, const ClassicRanker* ranker,
                         const KGExtractor* extractor, const KnowledgeGraph* graph,
                         const KGExpander* expander, const ObjectStore* object_store,
                         const RelationIndex* relation_index, const KeywordIndex* keyword_index)
    : chunk_store_(chunk_store),
      hnsw_index_(hnsw_index),
      page_index_(page_index),
      ranker_(ranker),
      extractor_(extractor),
      graph_(graph),
      expander_(expander),
      object_store_(object_store),
      relation_index_(relation_index),
      keyword_index_(keyword_index) {}

bool QueryEngine::allowedChunks(const CombinedQuery& q,
                                std::unordered_set<uint64_t>& allowed) const {
  if (!flagSet(q.filter_by_object) || object_store_ == nullptr || relation_index_ == nullptr) {
    return false;
  }
  for (const tessark::json& object :
       object_store_->query(q.object_type, q.object_field, q.object_value, kFilterObjects)) {
    if (!object.contains("id")) continue;
    const uint64_t id = object["id"].asUnsigned();
    for (const uint64_t chunk_id : relation_index_->getTargets(kSourceDocument, id)) {
      allowed.insert(chunk_id);
    }
    for (const uint64_t chunk_id : relation_index_->getSources(kSourceDocument, id)) {
      allowed.insert(chunk_id);
    }
  }
  // No linked chunk at all leaves the query unscoped rather than empty.
  return !allowed.empty();
}

void QueryEngine::filterByObjects(const CombinedQuery& q,
                                  std::vector<std::pair<uint64_t, float>>& candidates) const {
  std::unordered_set<uint64_t> allowed;
  if (!allowedChunks(q, allowed)) return;
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const std::pair<uint64_t, float>& candidate) {
                                    return allowed.count(candidate.first) == 0;
                                  }),
                   candidates.end());
}

void QueryEngine::rankHybrid(const CombinedQuery& q, const float* embedding,
                             QueryResponse& response) const {
  const HybridParams& p = q.hybrid;
  std::unordered_set<uint64_t> allowed;
  const bool filtered = allowedChunks(q, allowed);

  std::vector<std::pair<uint64_t, float>> nearest;
  if (hnsw_index_ != nullptr && embedding != nullptr && p.vector_depth > 0) {
    const auto depth = static_cast<int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(p.vector_depth), hnsw_index_->size()));
    if (depth > 0) nearest = hnsw_index_->knnSearch(embedding, depth, -1);
    if (filtered) {
      nearest.erase(std::remove_if(nearest.begin(), nearest.end(),
                                   [&](const auto& c) { return allowed.count(c.first) == 0; }),
                    nearest.end());
    }
    for (auto& candidate : nearest) candidate.second = 1.0f - candidate.second;
  }
  KeywordHits keyword;
  if (keyword_index_ != nullptr) {
    std::vector<uint64_t> probes;
    probes.reserve(nearest.size());
    for (const auto& candidate : nearest) probes.push_back(candidate.first);
    keyword = keyword_index_->search(q.query_text, p.bm25_depth, Bm25Params{p.bm25_k1, p.bm25_b},
                                     filtered ? &allowed : nullptr, probes, p.page_depth);
  }

  struct Candidate {
    float vector_norm = 0.0f;
    float bm25_norm = 0.0f;
    float vector = 0.0f;
    float bm25 = 0.0f;
    bool has_vector = false;
  };
  std::unordered_map<uint64_t, Candidate> candidates;
  // Min-max to [0, 1]; a list of equal scores carries no spread, so all get 1.
  auto normalise = [&](const std::vector<std::pair<uint64_t, float>>& list, auto&& set) {
    if (list.empty()) return;
    float lo = list.front().second;
    float hi = lo;
    for (const auto& item : list) {
      lo = std::min(lo, item.second);
      hi = std::max(hi, item.second);
    }
    for (const auto& item : list) {
      const float norm = hi > lo ? (item.second - lo) / (hi - lo) : 1.0f;
      set(candidates[item.first], item.second, norm);
    }
  };
  normalise(nearest, [](Candidate& c, float raw, float norm) {
    c.vector = raw;
    c.vector_norm = norm;
    c.has_vector = true;
  });
  normalise(keyword.chunks, [](Candidate& c, float raw, float norm) {
    c.bm25 = raw;
    c.bm25_norm = norm;
  });
  // The best pages of the whole index bring every passage they hold: the
  // answer often sits on the page that matches the question best, in a
  // passage that matches it less well than passages elsewhere.
  std::unordered_map<uint64_t, float> page_bm25;  // page key -> page BM25
  for (const auto& [key, score] : keyword.best_pages) page_bm25[key] = score;
  for (const uint64_t id : keyword.best_page_chunks) {
    if (!filtered || allowed.count(id) != 0) candidates.try_emplace(id);
  }

  std::vector<QueryResult> rows;
  std::vector<ScoreParts> parts;
  rows.reserve(candidates.size());
  parts.reserve(candidates.size());
  for (const auto& entry : candidates) {
    // Named, not a structured binding: the lambda below captures it, which
    // clang accepts only from C++20 on.
    const uint64_t chunk_id = entry.first;
    const Candidate& c = entry.second;
    ScoreParts part;
    const bool stored = chunk_store_->read(chunk_id, [&](const ChunkNode& chunk) {
      rows.push_back(makeQueryResult(chunk));
      if (c.has_vector) {
        part.vector = c.vector;
      } else if (embedding != nullptr) {
        float dot = 0.0f;
        for (int i = 0; i < EMBEDDING_DIM; ++i) dot += embedding[i] * chunk.embedding[i];
        part.vector = dot;
      }
    });
    if (!stored) continue;
    part.bm25 = c.bm25;
    part.fused = p.bm25_weight * c.bm25_norm + p.vector_weight * c.vector_norm;
    parts.push_back(part);
  }

  // Page evidence: each candidate's page BM25, min-max normalised over the
  // candidates' pages (a page holding no query word scores 0).
  auto pageOf = [](const QueryResult& r) { return (uint64_t{r.doc_id} << 32) | r.page_number; };
  for (const QueryResult& r : rows) {
    const auto it = keyword.page_scores.find(r.chunk_id);
    if (it != keyword.page_scores.end()) page_bm25.emplace(pageOf(r), it->second);
  }
  float page_lo = INFINITY;
  float page_hi = -INFINITY;
  for (const QueryResult& r : rows) {
    const auto it = page_bm25.find(pageOf(r));
    const float score = it != page_bm25.end() ? it->second : 0.0f;
    page_lo = std::min(page_lo, score);
    page_hi = std::max(page_hi, score);
  }

  for (std::size_t i = 0; i < rows.size(); ++i) {
    QueryResult& r = rows[i];
    ScoreParts& part = parts[i];
    const auto it = page_bm25.find(pageOf(r));
    const float score = it != page_bm25.end() ? it->second : 0.0f;
    part.page = page_hi > page_lo ? (score - page_lo) / (page_hi - page_lo)
                                  : (page_hi > 0.0f ? 1.0f : 0.0f);
    r.vector_score = part.vector;
    r.keyword_score = part.bm25;
    r.page_score = part.page;
    r.score = (1.0f - p.page_mix) * part.fused + p.page_mix * part.page;
  }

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
  // A passage shipped under several names (the same manual page twice, a
  // licence in every package) takes one row, at the best of its places; the
  // others are counted on it. Candidates beyond the kept rows still count.
  std::unordered_map<std::string_view, std::size_t> kept;  // text -> row
  for (std::size_t i = 0; i < order.size(); ++i) {
    const QueryResult& row = rows[order[i]];
    if (!flagSet(q.keep_copies)) {
      const std::string_view text(row.text, strnlen(row.text, sizeof row.text));
      const auto [it, fresh] = kept.emplace(text, response.results.size());
      if (!fresh) {
        ++response.parts[it->second].copies;
        continue;
      }
    }
    if (response.results.size() == keep) {
      if (flagSet(q.keep_copies)) break;
      kept.erase(std::string_view(row.text, strnlen(row.text, sizeof row.text)));
      continue;
    }
    response.results.push_back(row);
    response.parts.push_back(parts[order[i]]);
  }
}

bool QueryEngine::appendStored(uint64_t chunk_id, std::vector<QueryResult>& results) const {
  return chunk_store_->read(
      chunk_id, [&](const ChunkNode& chunk) { results.push_back(makeQueryResult(chunk)); });
}

void QueryEngine::rankClassic(const CombinedQuery& q, const float* embedding,
                              QueryResponse& response) const {
  // 3 x top_k in 64 bits, and never more than the index holds: the search
  // width and every buffer after it stay bounded by the database, whatever
  // top_k the caller passes. A wider request could not return more anyway.
  const int64_t wanted = q.top_k > 0 ? int64_t{3} * q.top_k : 0;
  const auto candidate_count = static_cast<int32_t>(
      std::min<int64_t>(wanted, static_cast<int64_t>(std::min<std::size_t>(
                                    hnsw_index_->size(), std::numeric_limits<int32_t>::max()))));
  std::vector<std::pair<uint64_t, float>> candidates;
  if (candidate_count > 0) candidates = hnsw_index_->knnSearch(embedding, candidate_count, -1);
  filterByObjects(q, candidates);

  if (ranker_ != nullptr) {
    RankingInput input;
    input.candidates = &candidates;
    input.query_text = q.query_text;
    input.chunk_store = chunk_store_;
    input.page_index = page_index_;
    input.top_k = q.top_k;
    response.results = ranker_->rank(input);
  } else {
    for (const auto& [chunk_id, distance] : candidates) {
      if (static_cast<int64_t>(response.results.size()) >= q.top_k) break;
      if (!appendStored(chunk_id, response.results)) continue;
      QueryResult& r = response.results.back();
      r.score = r.vector_score = 1.0f - distance;
    }
  }
  for (const QueryResult& r : response.results) {
    ScoreParts part;
    part.vector = r.vector_score;
    part.page = r.page_score;
    part.fused = r.score;
    response.parts.push_back(part);
  }
}

QueryResponse QueryEngine::query(const CombinedQuery& q, const float* embedding) const {
  QueryResponse response;
  response.truncated = false;
  response.estimated_tokens = 0;
  if (chunk_store_ == nullptr) return response;
  if (q.ranking == RankingMode::kHybrid) {
    if (q.top_k > 0) rankHybrid(q, embedding, response);
  } else {
    if (hnsw_index_ == nullptr) return response;
    rankClassic(q, embedding, response);
  }

  if (flagSet(q.expand_kg) && expander_ != nullptr) {
    for (uint64_t chunk_id : expander_->expand(response.results, kMaxExpansion)) {
      if (appendStored(chunk_id, response.results)) {
        ScoreParts part;
        part.from_expansion = true;
        response.parts.push_back(part);
      }
    }
  }

  std::unordered_map<uint32_t, std::string> sources;
  if (flagSet(q.label_sources)) {
    for (const QueryResult& r : response.results) {
      if (sources.find(r.doc_id) == sources.end()) sources[r.doc_id] = sourceName(r.doc_id);
    }
  }
  response.context =
      assembleContext(response.results, q.max_context_tokens, q.chars_per_token, response.truncated,
                      flagSet(q.label_sources) ? &sources : nullptr);
  if (q.chars_per_token > 0.0f) {
    response.estimated_tokens =
        static_cast<int32_t>(tokensFor(response.context.size(), q.chars_per_token));
  }
  return response;
}

std::string QueryEngine::sourceName(uint32_t doc_id) const {
  if (object_store_ == nullptr) return "";
  const std::vector<tessark::json> found =
      object_store_->query("document", "doc_id", std::to_string(doc_id), 1);
  if (found.empty()) return "";
  const tessark::json& document = found[0];
  const tessark::json& title = document["title"];
  if (title.kind() == tessark::json::Kind::String && !title.asString().empty()) {
    return title.asString();
  }
  // The file's name says which document it is; its directories rarely help
  // a reader and take room in the budget.
  const std::string path = document["path"].asString();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string QueryEngine::assembleContext(
    const std::vector<QueryResult>& results, int32_t max_tokens, float chars_per_token,
    bool& truncated, const std::unordered_map<uint32_t, std::string>* sources) const {
  truncated = false;
  std::string context;
  if (results.empty()) return context;
  // A ratio that is zero, negative or NaN measures nothing; refuse to build a
  // context rather than divide by it.
  if (!(chars_per_token > 0.0f)) {
    truncated = true;
    return context;
  }
  int64_t used = 0;
  std::string block;
  for (const QueryResult& r : results) {
    const std::string* name = nullptr;
    if (sources != nullptr) {
      const auto named = sources->find(r.doc_id);
      if (named != sources->end() && !named->second.empty()) name = &named->second;
    }
    if (name != nullptr) {
      block = "[" + *name + ", page " + std::to_string(r.page_number) + "] ";
    } else {
      block = "[Page ";
      block += std::to_string(r.page_number);
      block += "] ";
    }
    block.append(r.text, strnlen(r.text, sizeof r.text));
    block += "\n\n";
    const int64_t after = used + tokensFor(block.size(), chars_per_token);
    if (after <= max_tokens) {
      context += block;
      used = after;
      continue;
    }
    truncated = true;
    const int64_t remaining = int64_t{max_tokens} - used;
    if (remaining > 10) {
      const float cut = chars_per_token * static_cast<float>(remaining);
      if (cut >= 1.0f && cut < static_cast<float>(block.size())) {
        context.append(block, 0, static_cast<std::size_t>(cut));
      }
    }
    context += kTruncationNote;
    break;
  }
  return context;
}

}  // namespace tessark
