/*
 * Runs queries for C callers and hands out their results. Both query calls check their handles and
 * meet in queryEx, the text one after embedding its text; queryEx has toQuery turn the options
 * into a CombinedQuery, runs the engine and moves the response into a result set that the
 * accessors read by row index. How much of an options struct is read or written depends on its
 * struct_size, which must hold a known size before the struct reaches a query. Failures come back
 * as null, zero or a status.
 */
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

#include "api/c_boundary.h"
#include "api/chunk_calls.h"
#include "api/database.h"
#include "api/embedder_handle.h"
#include "api/results.h"
#include "tessark.h"

using tessark::CombinedQuery;
using tessark::failed;
using tessark::guardCall;
using tessark::guardStatus;
using tessark::noteFailure;
using tessark::nullResult;

// The layout callers compile against; fields are only ever appended, and a
// caller of an earlier size is still served (toQuery).
static_assert(sizeof(tsrk_query_options) == 88, "tsrk_query_options size is part of the ABI");
// Twelve 4-byte fields fill bytes 0 to 47, so the three pointers start at 48 without padding and
// end at 72. That arithmetic needs 8-byte pointers; a target with others fails to compile here.
static_assert(offsetof(tsrk_query_options, struct_size) == 0, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, top_k) == 4, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, use_kg) == 8, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, ranking) == 12, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, bm25_weight) == 16, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, vector_weight) == 20, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, page_mix) == 24, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, bm25_depth) == 28, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, vector_depth) == 32, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, page_depth) == 36, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, bm25_k1) == 40, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, bm25_b) == 44, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, object_type) == 48, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, object_field) == 56, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, object_value) == 64, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, keep_copies) == 72, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, phrase_weight) == 76, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, prose_weight) == 80, "tsrk_query_options layout");
static_assert(offsetof(tsrk_query_options, feedback_weight) == 84, "tsrk_query_options layout");
// Rows have a single accepted size: tsrk_result_row_get compares for equality, so a change here
// turns away callers built with the old struct.
static_assert(sizeof(tsrk_result_row) == 56, "tsrk_result_row size is part of the ABI");
static_assert(offsetof(tsrk_result_row, struct_size) == 0, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, doc_id) == 4, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, chunk_id) == 8, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, text) == 16, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, page) == 24, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, score) == 28, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, vector_score) == 32, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, bm25_score) == 36, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, page_score) == 40, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, fused_score) == 44, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, is_expansion) == 48, "tsrk_result_row layout");
static_assert(offsetof(tsrk_result_row, copies) == 52, "tsrk_result_row layout");

namespace {

// Bounds every per-query buffer, whatever the caller asks for.
constexpr int32_t kMaxDepth = 10000;

// An option inside its range, or false with the option named as the
// thread's last error.
bool inRange(const char* name, float value, float lo, float hi) {
  if (value >= lo && value <= hi) return true;  // NaN fails
  noteFailure("options->%s %g is outside [%g, %g]", name, static_cast<double>(value),
              static_cast<double>(lo), static_cast<double>(hi));
  return false;
}

// The overload for depths. Bounds must have the type of the value: a float with integer bounds
// would be ambiguous between the two and not compile.
bool inRange(const char* name, int32_t value, int32_t lo, int32_t hi) {
  if (value >= lo && value <= hi) return true;
  noteFailure("options->%s %d is outside [%d, %d]", name, static_cast<int>(value),
              static_cast<int>(lo), static_cast<int>(hi));
  return false;
}

// False for options this version cannot honour.
// The options of a caller compiled before keep_copies existed end there,
// and those of one compiled before prose_weight existed end there.
constexpr uint32_t kOptionsBeforeCopies = offsetof(tsrk_query_options, keep_copies);
// Offset 80: such options still hold keep_copies and phrase_weight, 8 bytes more than the 72 of
// the smallest size.
constexpr uint32_t kOptionsBeforeProse = offsetof(tsrk_query_options, prose_weight);

// Whether a version of the options had this size.
bool knownSize(uint32_t struct_size) {
  // Exactly 72, 80 or 88. A size in between, such as 76, is refused, since no set of fields ended
  // there. A field appended later needs the present size added as another constant.
  return struct_size == sizeof(tsrk_query_options) || struct_size == kOptionsBeforeCopies ||
         struct_size == kOptionsBeforeProse;
}

// Every check comes before the first write to q, so a false answer leaves q as it was and the
// thread's last error naming the first option refused.
bool toQuery(const tsrk_db& db, const char* text, const tsrk_query_options& given,
             CombinedQuery& q) {
  if (!knownSize(given.struct_size)) {
    noteFailure("options->struct_size %u is not sizeof(tsrk_query_options), %u",
                static_cast<unsigned>(given.struct_size),
                static_cast<unsigned>(sizeof(tsrk_query_options)));
    return false;
  }
  // Only the fields the caller's version has are read; the rest default.
  tsrk_query_options o;
  tsrk_default_query_options(&o);
  // The caller's struct may be shorter than ours, so it is copied by its own size and not by
  // assignment. With struct_size 72, bytes 72 to 87 of o keep what the defaults put there.
  std::memcpy(&o, &given, given.struct_size);
  // Settled here so that the mapping to RankingMode below can take whatever is not hybrid as
  // classic.
  if (o.ranking != TSRK_RANKING_CLASSIC && o.ranking != TSRK_RANKING_HYBRID) {
    noteFailure("options->ranking %d is unknown", static_cast<int>(o.ranking));
    return false;
  }
  // The chain stops at the first failure, so one message is recorded even when several options are
  // out of range.
  if (!inRange("bm25_weight", o.bm25_weight, 0.0f, 1.0f) ||
      !inRange("vector_weight", o.vector_weight, 0.0f, 1.0f) ||
      !inRange("page_mix", o.page_mix, 0.0f, 1.0f) || !inRange("bm25_k1", o.bm25_k1, 0.0f, 10.0f) ||
      !inRange("bm25_b", o.bm25_b, 0.0f, 1.0f) ||
      !inRange("phrase_weight", o.phrase_weight, 0.0f, 1.0f) ||
      !inRange("prose_weight", o.prose_weight, 0.0f, 1.0f) ||
      !inRange("feedback_weight", o.feedback_weight, 0.0f, 1.0f)) {
    return false;
  }
  // Both ends are allowed: 0 and 10000 pass, -1 and 10001 do not.
  if (!inRange("bm25_depth", o.bm25_depth, 0, kMaxDepth) ||
      !inRange("vector_depth", o.vector_depth, 0, kMaxDepth) ||
      !inRange("page_depth", o.page_depth, 0, kMaxDepth)) {
    return false;
  }
  // tsrk_query_vector_ex passes its query_text on unchecked, so a null arrives here and counts as
  // empty text.
  q.query_text = text ? text : "";
  q.top_k = o.top_k;
  // The caller can ask for expansion but not force it: the database must have been configured for
  // it too.
  q.expand_kg = o.use_kg != 0 && db.config.enable_kg != 0;
  q.max_context_tokens = db.config.max_context_tokens;
  q.label_sources = true;
  // The type alone switches the filter on. A field or value given without a type is ignored, and
  // one missing beside a type becomes an empty string.
  if (o.object_type != nullptr) {
    q.filter_by_object = true;
    q.object_type = o.object_type;
    q.object_field = o.object_field ? o.object_field : "";
    q.object_value = o.object_value ? o.object_value : "";
  }
  q.ranking = o.ranking == TSRK_RANKING_HYBRID ? tessark::RankingMode::kHybrid
                                               : tessark::RankingMode::kClassic;
  // Filled in for classic ranking as well, which is why the ranges above are enforced in both
  // modes.
  q.hybrid.bm25_weight = o.bm25_weight;
  q.hybrid.vector_weight = o.vector_weight;
  q.hybrid.page_mix = o.page_mix;
  q.hybrid.bm25_depth = o.bm25_depth;
  q.hybrid.vector_depth = o.vector_depth;
  q.hybrid.page_depth = o.page_depth;
  q.hybrid.bm25_k1 = o.bm25_k1;
  q.hybrid.bm25_b = o.bm25_b;
  q.hybrid.phrase_weight = o.phrase_weight;
  q.hybrid.prose_weight = o.prose_weight;
  q.hybrid.feedback_weight = o.feedback_weight;
  q.keep_copies = o.keep_copies != 0;
  return true;
}

// The caller has checked db and embedding for null; text and options may both be null. The result
// belongs to whoever receives it.
tsrk_results* queryEx(tsrk_db& db, const float* embedding, const char* text,
                      const tsrk_query_options* options) {
  if (!tessark::allFinite(embedding)) return nullptr;
  tsrk_query_options defaults;
  tsrk_default_query_options(&defaults);
  // A reference, because copying *options would read all 88 bytes, past the end of a struct of 72.
  // toQuery does the copying once it knows the size.
  const tsrk_query_options& o = options ? *options : defaults;
  // The lambda names its return type since its returns, a nullptr and a tsrk_results*, would not
  // deduce to one type.
  return guardCall<tsrk_results*>(nullptr, [&]() -> tsrk_results* {
    CombinedQuery q;
    if (!toQuery(db, text, o, q)) return nullptr;
    tessark::QueryResponse response = db.query_engine->query(q, embedding);
    // Held by a unique_ptr until the last move is done, so an exception on the way frees it.
    auto results = std::make_unique<tsrk_results>();
    results->rows = std::move(response.results);
    results->parts = std::move(response.parts);
    results->context = std::move(response.context);
    return results.release();
  });
}

// Measured against parts, not rows, because a set may have rows without score parts.
bool validPart(const tsrk_results* results, int32_t index) {
  return results != nullptr && index >= 0 &&
         static_cast<std::size_t>(index) < results->parts.size();
}

// Unchecked: call it only after validPart has said yes to the same index.
const tessark::ScoreParts& part(const tsrk_results* results, int32_t index) {
  return results->parts[static_cast<std::size_t>(index)];
}

}  // namespace

extern "C" {

void tsrk_default_query_options_sized(tsrk_query_options* options, uint32_t struct_size) {
  if (!options) return;
  if (!knownSize(struct_size)) {
    // A size no version had: nothing is known to fit but the size field.
    if (struct_size >= sizeof options->struct_size) options->struct_size = 0;
    // With its size at 0, a struct that reaches a query is refused by toQuery, so its unset fields
    // are not used.
    return;
  }
  // Built whole, then copied as far as the caller's struct reaches: a
  // caller of the earlier size has no room for the later fields.
  tsrk_query_options full;
  // The ranking defaults come from HybridParams itself, so they are changed there and not repeated
  // here.
  const tessark::HybridParams hybrid;
  // The caller's size, not ours: toQuery later reads back just as many bytes as are written here.
  full.struct_size = struct_size;
  full.top_k = 10;
  full.use_kg = 0;
  full.ranking = TSRK_RANKING_HYBRID;
  full.bm25_weight = hybrid.bm25_weight;
  full.vector_weight = hybrid.vector_weight;
  full.page_mix = hybrid.page_mix;
  full.bm25_depth = hybrid.bm25_depth;
  full.vector_depth = hybrid.vector_depth;
  full.page_depth = hybrid.page_depth;
  full.bm25_k1 = hybrid.bm25_k1;
  full.bm25_b = hybrid.bm25_b;
  full.object_type = nullptr;
  full.object_field = nullptr;
  full.object_value = nullptr;
  full.keep_copies = 0;
  full.phrase_weight = hybrid.phrase_weight;
  full.prose_weight = hybrid.prose_weight;
  full.feedback_weight = hybrid.feedback_weight;
  // For size 72 the copy stops before keep_copies, for 80 before prose_weight.
  std::memcpy(options, &full, struct_size);
}

// The name is in parentheses: the header's macro of the same name would
// expand it.
void(tsrk_default_query_options)(tsrk_query_options* options) {
  // This function is told no size, so it assumes the smallest, 72. It cannot write past any known
  // version of the struct, and it stores 72 as struct_size, so a query ignores later fields the
  // caller sets.
  tsrk_default_query_options_sized(options, kOptionsBeforeCopies);
}

// Null options mean the defaults; query_text may be null too.
tsrk_results* tsrk_query_vector_ex(tsrk_db* db, const float* embedding, const char* query_text,
                                   const tsrk_query_options* options) {
  if (!db) return nullResult("db");
  if (!embedding) return nullResult("embedding");
  return queryEx(*db, embedding, query_text, options);
}

tsrk_results* tsrk_query_text_ex(tsrk_db* db, tsrk_embedder* embedder, const char* text,
                                 const tsrk_query_options* options) {
  if (!db) return nullResult("db");
  if (!embedder) return nullResult("embedder");
  if (!text) return nullResult("text");
  // Text without a word ends here, before the cost of an embedding.
  if (!tessark::hasWord(text)) return nullptr;
  float embedding[tessark::kEmbeddingDim];
  // The embedder runs in a guard of its own, as queryEx guards only the query.
  const tsrk_status embedded = guardStatus(TSRK_ERR_IO, [&] {
    return embedder->embedder.embed(text, embedding)
               ? TSRK_OK
               : failed(TSRK_ERR_RUNTIME, "the embedder could not embed the text");
  });
  // The status cannot be returned through a pointer, so the caller sees null.
  if (embedded != TSRK_OK) return nullptr;
  return queryEx(*db, embedding, text, options);
}

// Checked against rows, so it works for a set without score parts. An index outside the set gives
// 0.
uint32_t tsrk_result_doc_id(const tsrk_results* results, int32_t index) {
  if (!results || index < 0 || static_cast<std::size_t>(index) >= results->rows.size()) return 0;
  return results->rows[static_cast<std::size_t>(index)].doc_id;
}

// 0 stands for a missing row as well as a real score of 0; tsrk_result_row_get tells them apart.
// The next three accessors behave alike.
float tsrk_result_vector_score(const tsrk_results* results, int32_t index) {
  return validPart(results, index) ? part(results, index).vector : 0.0f;
}

float tsrk_result_bm25_score(const tsrk_results* results, int32_t index) {
  return validPart(results, index) ? part(results, index).bm25 : 0.0f;
}

float tsrk_result_page_score(const tsrk_results* results, int32_t index) {
  return validPart(results, index) ? part(results, index).page : 0.0f;
}

float tsrk_result_fused_score(const tsrk_results* results, int32_t index) {
  return validPart(results, index) ? part(results, index).fused : 0.0f;
}

int32_t tsrk_result_is_expansion(const tsrk_results* results, int32_t index) {
  return validPart(results, index) && part(results, index).from_expansion ? 1 : 0;
}

// The caller sets out->struct_size before the call. A refused call leaves *out unchanged, because
// the fields are written after the last check.
tsrk_status tsrk_result_row_get(const tsrk_results* results, int32_t index, tsrk_result_row* out) {
  if (!results) return tessark::nullHandle("results");
  if (!out) return tessark::nullArgument("out");
  return guardStatus(TSRK_ERR_IO, [&] {
    if (out->struct_size != sizeof(tsrk_result_row)) {
      return failed(
          TSRK_ERR_INVALID_ARGUMENT, "out->struct_size %u is not sizeof(tsrk_result_row), %u",
          static_cast<unsigned>(out->struct_size), static_cast<unsigned>(sizeof(tsrk_result_row)));
    }
    // In a set of 3 rows, 0 to 2 are valid and 3 is answered with TSRK_ERR_NOT_FOUND.
    if (index < 0 || static_cast<std::size_t>(index) >= results->rows.size()) {
      return failed(TSRK_ERR_NOT_FOUND, "no row %d in a set of %zu", static_cast<int>(index),
                    results->rows.size());
    }
    const tessark::QueryResult& row = results->rows[static_cast<std::size_t>(index)];
    // A set made without score parts reads them as 0, as the single accessors do.
    const tessark::ScoreParts parts =
        validPart(results, index) ? part(results, index) : tessark::ScoreParts{};
    out->doc_id = row.doc_id;
    out->chunk_id = row.chunk_id;
    // A pointer, not a copy: the text belongs to the result set, so it must not be used once the
    // set is gone.
    out->text = row.text;
    out->page = row.page_number;
    out->score = row.score;
    out->vector_score = parts.vector;
    out->bm25_score = parts.bm25;
    out->page_score = parts.page;
    out->fused_score = parts.fused;
    out->is_expansion = parts.from_expansion ? 1 : 0;
    out->copies = parts.copies;
    return TSRK_OK;
  });
}

}  // extern "C"
