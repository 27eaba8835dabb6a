#ifndef TESSARK_API_CHUNK_CALLS_H_
#define TESSARK_API_CHUNK_CALLS_H_

#include <cstdint>

#include "tessark.h"

namespace tessark {

// True when all EMBEDDING_DIM values are finite.
bool allFinite(const float* embedding);

// The body of tsrk_insert_chunk once the arguments are checked; the text
// calls reuse it with an embedding they computed.
tsrk_status insertChunk(tsrk_db& db, const char* text, const float* embedding, uint32_t doc_id,
                        uint32_t page_number, uint64_t* out_chunk_id);

// Runs one query and copies the answer into a new result set; null on a
// non-finite embedding or any error. `expand_kg` is and-ed with enable_kg.
tsrk_results* runQuery(tsrk_db& db, const float* embedding, const char* query_text, int32_t top_k,
                       bool expand_kg);

}  // namespace tessark

#endif  // TESSARK_API_CHUNK_CALLS_H_
