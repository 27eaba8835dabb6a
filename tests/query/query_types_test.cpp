/*
 * Checks the starting values of a query and its response, how one-byte flags are read, and how a
 * stored chunk becomes a result. The tests write raw bytes with memset and memcpy, since plain
 * assignment does not give a flag byte of 2 or a text without a terminator.
 */
#include "query/query_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tessark {
namespace {

TEST(QueryTypesTest, CombinedQueryDefaults) {
  const CombinedQuery q;
  EXPECT_EQ(q.top_k, 5);
  EXPECT_EQ(q.max_context_tokens, 3200);
  EXPECT_EQ(q.chars_per_token, 3.5f);
  EXPECT_FALSE(flagSet(q.filter_by_object));
  EXPECT_FALSE(flagSet(q.expand_kg));
  EXPECT_TRUE(q.query_text.empty() && q.object_type.empty() && q.object_field.empty() &&
              q.object_value.empty());
  const QueryResponse r;
  EXPECT_TRUE(r.results.empty() && r.context.empty());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.estimated_tokens, 0);
}

TEST(QueryTypesTest, FlagCountsOnlyWhenItsByteIsOne) {
  CombinedQuery q;
  for (const unsigned char byte : {0, 1, 2, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(byte));
    std::memcpy(&q.expand_kg, &byte, 1);
    std::memcpy(&q.filter_by_object, &byte, 1);
    EXPECT_EQ(flagSet(q.expand_kg), byte == 1);
    EXPECT_EQ(flagSet(q.filter_by_object), byte == 1);
  }
}

TEST(QueryTypesTest, ResultCopiesTheChunkAndBoundsItsText) {
  ChunkNode chunk;
  std::memset(&chunk, 0x5A, sizeof chunk);  // garbage everywhere, no terminator
  chunk.id = 77;
  chunk.doc_id = 3;
  chunk.page_number = 9;
  QueryResult r = makeQueryResult(chunk);
  EXPECT_EQ(r.chunk_id, 77u);
  EXPECT_EQ(r.doc_id, 3u);
  EXPECT_EQ(r.page_number, 9u);
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.vector_score, 0.0f);
  EXPECT_EQ(r.page_score, 0.0f);
  EXPECT_EQ(r.keyword_score, 0.0f);
  // The chunk's text has no terminator, so the copy must end by itself: 511 characters, then a
  // zero in the last of the 512 bytes.
  EXPECT_EQ(std::string(r.text), std::string(511, 0x5A));
  EXPECT_EQ(r.text[511], '\0');

  std::memset(chunk.text, 0, sizeof chunk.text);
  // Copies 12 bytes: five letters, a zero, six more letters. The result must be zero from index 5
  // on, so the second word does not travel along.
  std::memcpy(chunk.text, "short\0hidden", 12);
  r = makeQueryResult(chunk);
  EXPECT_EQ(std::string(r.text, sizeof r.text), "short" + std::string(512 - 5, '\0'));
}

}  // namespace
}  // namespace tessark
