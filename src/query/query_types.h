#ifndef TESSARK_QUERY_QUERY_TYPES_H_
#define TESSARK_QUERY_QUERY_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/chunk_store.h"

namespace tessark {

// How a query orders its candidates.
enum class RankingMode : int32_t {
  // 3 x top_k vector neighbours scored by vector similarity, page proximity
  // and keyword overlap with the configured weights.
  kClassic = 0,
  // BM25 over the keyword index fused with vector search, then mixed with
  // the BM25 of each candidate's whole page; see HybridParams.
  kHybrid = 1,
};

// Settings of the hybrid ranking. The `bm25_depth` best passages by BM25 and
// the `vector_depth` nearest by embedding are each min-max normalised to
// [0, 1] (a list whose scores are all equal gets 1), and a candidate missing
// from a list gets 0 there:
//   fused = bm25_weight * bm25' + vector_weight * vector'
// Every page (document id and page number) is scored as one text with BM25;
// the `page_depth` best pages of the whole index bring all their passages
// into the candidates, and page' is a candidate's page score min-max
// normalised over the candidates' pages (a page without a query term: 0).
// phrase' is the share of the question's pairs of adjacent terms (in order,
// stopwords left out) that the passage holds in the same order:
//   mixed = (1 - page_mix) * fused + page_mix * page'
//   words = (mixed + phrase_weight * phrase' + prose_weight * prose')
//           / (1 + phrase_weight + prose_weight)
//   final = (words + feedback_weight * feedback') / (1 + feedback_weight)
// (phrase_weight counts 0 for a question of one term, which has no pairs).
// prose' is min(1, the passage's share of stopwords / 0.25): a sentence
// carries them, a menu or an index naming the question's words does not.
// feedback' is the passage's BM25 over the best passage's three terms of
// highest tf * idf (not the question's, held by another chunk too), divided
// by the best candidate's.
struct HybridParams {
  float bm25_weight = 0.8f;
  float vector_weight = 0.2f;
  float page_mix = 0.6f;
  int32_t bm25_depth = 50;
  int32_t vector_depth = 50;
  int32_t page_depth = 3;
  float bm25_k1 = 1.1f;
  float bm25_b = 0.9f;
  float phrase_weight = 0.1f;
  float prose_weight = 0.3f;
  float feedback_weight = 0.05f;
};

// A retrieval request. Every field is a copy; a default-made query carries
// the defaults below. Read the two flags with flagSet().
struct CombinedQuery {
  std::string query_text;    // used only for keyword overlap
  std::string object_type;   // object filter: type to match
  std::string object_field;  // object filter: field to compare
  std::string object_value;  // object filter: value the field must have
  bool filter_by_object = false;
  int32_t top_k = 5;
  bool expand_kg = false;
  int32_t max_context_tokens = 3200;
  float chars_per_token = 3.5f;
  RankingMode ranking = RankingMode::kClassic;
  HybridParams hybrid;  // read only in RankingMode::kHybrid
  // Label each context block with its document's name ("[name, page N]")
  // where a "document" object records one, instead of "[Page N]".
  bool label_sources = false;
  // List passages of the same text once in the hybrid ranking (the others
  // counted in the row's parts) unless this is set.
  bool keep_copies = false;
};

static_assert(sizeof(bool) == 1, "a flag is one byte");

// A flag counts as set only when its byte holds exactly 1. The byte is read
// through memcpy, never as a bool, because a flag filled in from outside
// (a C caller, raw memory) may hold any byte, and loading a bool whose byte is
// neither 0 nor 1 is undefined behaviour. Takes the flag by reference for the
// same reason: passing it by value would load it.
inline bool flagSet(const bool& flag) {
  unsigned char byte;
  std::memcpy(&byte, &flag, 1);
  return byte == 1;
}

// One ranked chunk, a fixed record handed out by the C query calls:
//
//   offset  size  field
//        0     8  chunk_id       u64
//        8     4  score          f32, the final score results are ordered by
//       12     4  vector_score   f32, 1 - the vector index's distance
//       16     4  page_score     f32, page proximity to the anchor result
//       20     4  keyword_score  f32, keyword overlap with the query text
//       24     4  doc_id         u32
//       28     4  page_number    u32
//       32   512  text           the chunk's first 511 bytes, then a zero byte
struct QueryResult {
  uint64_t chunk_id;
  float score;
  float vector_score;
  float page_score;
  float keyword_score;
  uint32_t doc_id;
  uint32_t page_number;
  char text[512];
};

static_assert(sizeof(QueryResult) == 544, "QueryResult is a fixed record");
static_assert(offsetof(QueryResult, chunk_id) == 0, "chunk_id leads the record");
static_assert(offsetof(QueryResult, score) == 8, "score follows the id");
static_assert(offsetof(QueryResult, vector_score) == 12, "vector_score follows score");
static_assert(offsetof(QueryResult, page_score) == 16, "page_score follows vector_score");
static_assert(offsetof(QueryResult, keyword_score) == 20, "keyword_score follows page_score");
static_assert(offsetof(QueryResult, doc_id) == 24, "doc_id follows the scores");
static_assert(offsetof(QueryResult, page_number) == 28, "page_number follows doc_id");
static_assert(offsetof(QueryResult, text) == 32, "text closes the record");
static_assert(std::is_trivially_copyable_v<QueryResult>, "records move as raw bytes");
static_assert(std::is_standard_layout_v<QueryResult>, "records move as raw bytes");

// A result for one stored chunk: id, document, page and text copied (at most
// 511 bytes, stopping at the chunk's terminator, the rest zero), scores 0.
inline QueryResult makeQueryResult(const ChunkNode& chunk) {
  QueryResult r;
  std::memset(&r, 0, sizeof r);
  r.chunk_id = chunk.id;
  r.doc_id = chunk.doc_id;
  r.page_number = chunk.page_number;
  // Bounded by the field even if a record lacks its terminator.
  const std::size_t limit = sizeof r.text - 1;
  const void* zero = std::memchr(chunk.text, 0, limit);
  const std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - chunk.text) : limit;
  std::memcpy(r.text, chunk.text, length);
  return r;
}

// How one result's score was made. Hybrid ranking: `vector` is the
// embedding similarity (1 - distance), `bm25` the passage's BM25, `page` the
// normalised page evidence, `fused` the score before the page mix. Classic
// ranking: `vector` and `page` as in QueryResult (page proximity), `bm25` 0,
// `fused` the final score. Rows added by knowledge-graph expansion have every
// score 0 and `from_expansion` set.
struct ScoreParts {
  float vector = 0.0f;
  float bm25 = 0.0f;
  float page = 0.0f;
  float fused = 0.0f;
  bool from_expansion = false;
  int32_t copies = 0;  // other candidates of the same text, collapsed into this row
};

// What a query returns.
struct QueryResponse {
  std::vector<QueryResult> results;  // ranked results, then expansion results
  std::vector<ScoreParts> parts;     // one per result, in the same order
  std::string context;               // page-labelled blocks cut to the budget
  bool truncated = false;            // the context was cut to the budget
  int32_t estimated_tokens = 0;      // context bytes / chars_per_token, truncated
};

}  // namespace tessark

#endif  // TESSARK_QUERY_QUERY_TYPES_H_
