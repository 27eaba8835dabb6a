/*
 * Answers a query in stages that build on each other: rank the chunks, append neighbours from the
 * knowledge graph, look up document names, then assemble the context text. The stages share one
 * QueryResponse, in which a row appended to results here gets its ScoreParts at the same index.
 * The object filter produces a set of chunk ids, used to prune the vector candidates in classic
 * ranking and handed to the ranker in hybrid ranking. Context assembly comes last because it reads
 * the complete result list, expansion rows included.
 */
#include "query/query_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "index/hnsw_index.h"
#include "kg/kg_expander.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "query/classic_ranker.h"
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
  // The quotient loses its fraction in the final cast: 13 bytes at 3.5 bytes per token are 3.71,
  // counted as 3.
  const float tokens = static_cast<float>(bytes) / chars_per_token;
  // The negated test also catches NaN, which a plain >= would let through to the cast. INT32_MAX
  // rounds up to 2147483648 as a float, so a value below it fits an int32_t, which the narrowing
  // cast in query() relies on.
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
      hybrid_ranker_(chunk_store, hnsw_index, keyword_index) {}

bool QueryEngine::allowedChunks(const CombinedQuery& q,
                                std::unordered_set<uint64_t>& allowed) const {
  if (!flagSet(q.filter_by_object) || object_store_ == nullptr || relation_index_ == nullptr) {
    return false;
  }
  for (const tessark::json& object :
       object_store_->query(q.object_type, q.object_field, q.object_value, kFilterObjects)) {
    if (!object.contains("id")) continue;
    const uint64_t id = object["id"].asUnsigned();
    // The set absorbs a chunk reached in both directions or from several objects.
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
  // False means no filter applies, so the candidates stay untouched instead of being emptied.
  if (!allowedChunks(q, allowed)) return;
  // remove_if keeps the survivors in their search order, which rankClassic() relies on when no
  // ranker is attached. The filter sees only neighbours already drawn, so fewer than top_k may
  // remain.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const std::pair<uint64_t, float>& candidate) {
                                    return allowed.count(candidate.first) == 0;
                                  }),
                   candidates.end());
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
  // The index size is clamped to INT32_MAX before the comparison, so the cast cannot overflow. A
  // top_k of 5 asks for 15 candidates, or 9 if the index holds only 9; a top_k of 0 or less asks
  // for none and skips the search.
  const auto candidate_count = static_cast<int32_t>(
      std::min<int64_t>(wanted, static_cast<int64_t>(std::min<std::size_t>(
                                    hnsw_index_->size(), std::numeric_limits<int32_t>::max()))));
  std::vector<std::pair<uint64_t, float>> candidates;
  if (candidate_count > 0) candidates = hnsw_index_->knnSearch(embedding, candidate_count, -1);
  filterByObjects(q, candidates);

  if (ranker_ != nullptr) {
    RankingInput input;
    // The input borrows the local candidate list, so it may not be used after this function
    // returns.
    input.candidates = &candidates;
    input.query_text = q.query_text;
    input.chunk_store = chunk_store_;
    input.page_index = page_index_;
    input.top_k = q.top_k;
    response.results = ranker_->rank(input);
  } else {
    for (const auto& [chunk_id, distance] : candidates) {
      // The limit counts rows actually added, so a candidate whose chunk is gone does not use up a
      // place: with top_k 2 and the second of three chunks gone, the first and third are returned.
      if (static_cast<int64_t>(response.results.size()) >= q.top_k) break;
      if (!appendStored(chunk_id, response.results)) continue;
      QueryResult& r = response.results.back();
      // Distance becomes similarity, so nearer chunks score higher: a distance of 0.25 gives 0.75.
      r.score = r.vector_score = 1.0f - distance;
    }
  }
  // Runs over the rows of either branch above, so parts matches results one to one before
  // expansion appends to both.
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
    if (q.top_k > 0) {
      std::unordered_set<uint64_t> allowed;
      const bool filtered = allowedChunks(q, allowed);
      // A null set means unfiltered; allowedChunks() returns true only with at least one id, so
      // the ranker is never given an empty set.
      hybrid_ranker_.rank(q, embedding, filtered ? &allowed : nullptr, response);
    }
  } else {
    if (hnsw_index_ == nullptr) return response;
    rankClassic(q, embedding, response);
  }

  if (flagSet(q.expand_kg) && expander_ != nullptr) {
    // The expander is called once, before the first append, so rows added here are not expanded in
    // turn.
    for (uint64_t chunk_id : expander_->expand(response.results, kMaxExpansion)) {
      // A chunk that is gone adds neither a row nor a part, which keeps the two lists aligned.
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
      // One lookup per document, however many of its chunks were ranked. An empty name is
      // remembered too, and the block then falls back to its page label.
      if (sources.find(r.doc_id) == sources.end()) sources[r.doc_id] = sourceName(r.doc_id);
    }
  }
  response.context =
      assembleContext(response.results, q.max_context_tokens, q.chars_per_token, response.truncated,
                      flagSet(q.label_sources) ? &sources : nullptr);
  if (q.chars_per_token > 0.0f) {
    // Measured over the finished context, truncation note included, so it can differ from the sum
    // used for the budget: two 13-byte blocks at 3.5 count 3 each there, but 26 bytes count 7
    // here.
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
  // "reports/a.pdf" becomes "a.pdf"; a path without a slash is used whole.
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
    // Each block is rounded down on its own before it is added to the running total.
    const int64_t after = used + tokensFor(block.size(), chars_per_token);
    if (after <= max_tokens) {
      context += block;
      used = after;
      continue;
    }
    truncated = true;
    // The first block that does not fit ends the context, even if a later, shorter one would fit.
    // With 100 tokens allowed and 80 used, 20 remain, which at 3.5 allows 70 bytes of this block.
    const int64_t remaining = int64_t{max_tokens} - used;
    if (remaining > 10) {
      const float cut = chars_per_token * static_cast<float>(remaining);
      // Keeps the float within the block's size before it is converted to a byte count, since
      // converting an out-of-range float is undefined.
      if (cut >= 1.0f && cut < static_cast<float>(block.size())) {
        context.append(block, 0, static_cast<std::size_t>(cut));
      }
    }
    // The note is added outside the budget, even when no part of the block fitted.
    context += kTruncationNote;
    break;
  }
  return context;
}

}  // namespace tessark
