#ifndef TESSARK_TESTS_SYNC_SYNC_TEST_RECORDS_H_
#define TESSARK_TESTS_SYNC_SYNC_TEST_RECORDS_H_

// Building blocks shared by the delta and engine tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

#include "objects/relation_edge.h"
#include "sync/sync_delta.h"

namespace tessark {

// So that a failed comparison of versions names both.
inline void PrintTo(const SyncVersion& v, std::ostream* os) {
  *os << "(clock " << v.clock << ", origin " << v.origin << ")";
}

namespace testing {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr const char* kFailureLine = "[Tessark ERROR] SyncEngine: Failed to deserialize delta\n";

// Fills a fixed text field; a text as long as the field leaves no NUL, as a
// peer's record may.
template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

inline RelationEdge makeEdge(uint64_t from, uint64_t to, const std::string& name) {
  RelationEdge edge{};
  edge.from_id = from;
  edge.to_id = to;
  setText(edge.relation_name, name);
  return edge;
}

inline EdgeRemoval makeEdgeRemoval(uint64_t from, uint64_t to, const std::string& name,
                                   SyncVersion version) {
  return EdgeRemoval{makeEdge(from, to, name), version};
}

template <typename T>
bool sameBytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace testing
}  // namespace tessark

#endif  // TESSARK_TESTS_SYNC_SYNC_TEST_RECORDS_H_
