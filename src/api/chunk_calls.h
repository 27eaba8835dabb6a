#ifndef TESSARK_API_CHUNK_CALLS_H_
#define TESSARK_API_CHUNK_CALLS_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "api/last_error.h"
#include "tessark.h"

namespace tessark {

// The three checks below are made only to refuse a call: a false answer
// has recorded why as the thread's last error (see last_error.h).

// True when all kEmbeddingDim values are finite.
bool allFinite(const float* embedding);

// True when the text fits a chunk record whole (at most 511 bytes). A longer
// text is refused rather than cut: the words past a cut could never be found.
bool fitsChunk(const char* text);

// True when the text holds a word: an ASCII letter or digit, or any byte of
// a character beyond ASCII. A question without one matches nothing by its
// words and everything equally by its embedding, so it is refused.
bool hasWord(const char* text);

// How the embedding of an inserted chunk came about: a repair can compute
// the hashed embedder's again from the text, never the caller's.
enum class EmbeddingSource { kCaller, kTextEmbedder };

// Who made a chunk change: this device, whose changes sync stamps and
// sends, or a merge, which records the sender's version itself.
enum class ChangeOrigin { kLocal, kMerged };

// The body of tsrk_insert_chunk once the handle and pointers are checked; the
// text calls reuse it with an embedding they computed.
tsrk_status insertChunk(tsrk_db& db, const char* text, const float* embedding, uint32_t doc_id,
                        uint32_t page_number, uint64_t* out_chunk_id,
                        EmbeddingSource source = EmbeddingSource::kCaller,
                        ChangeOrigin origin = ChangeOrigin::kLocal);

// The body of tsrk_remove_chunk: the chunk leaves every index. Removing an
// id that is not stored changes nothing. Throws what the stores throw.
void removeChunk(tsrk_db& db, uint64_t chunk_id, ChangeOrigin origin);

// The arguments both batch inserts share, checked in the order of their
// parameters: TSRK_OK, or TSRK_ERR_INVALID_ARGUMENT with the reason recorded.
tsrk_status checkBatch(int32_t count, const char* const* texts, const uint32_t* doc_ids,
                       const uint32_t* page_numbers);

// The loop of the batch inserts: insert(i) for i = 0..count-1 in order,
// stopping at the first item that does not return TSRK_OK and returning its
// status. *out_done, when given, counts the items inserted so far, so a
// caller learns how far a failed batch got; the item's reason is recorded
// as "item <i>: <reason>".
template <typename InsertItem>
tsrk_status insertEach(int32_t count, int32_t* out_done, InsertItem&& insert) {
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t serial = lastErrorSerial();
    const tsrk_status status = insert(static_cast<std::size_t>(i));
    if (status != TSRK_OK) {
      if (lastErrorSerial() != serial) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "item %d: ", static_cast<int>(i));
        prefixLastError(prefix);
      }
      return status;
    }
    if (out_done) *out_done = i + 1;
  }
  return TSRK_OK;
}

// Runs one query and copies the answer into a new result set; null on a
// non-finite embedding or any error. `expand_kg` is and-ed with enable_kg.
tsrk_results* runQuery(tsrk_db& db, const float* embedding, const char* query_text, int32_t top_k,
                       bool expand_kg);

}  // namespace tessark

#endif  // TESSARK_API_CHUNK_CALLS_H_
