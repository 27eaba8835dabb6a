// What a database holds, listed whole: the object types with their counts
// and the relation edges. Both answer as JSON text in the caller's buffer,
// under the rules of tsrk_object_query.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/c_boundary.h"
#include "api/database.h"
#include "api/text_out.h"
#include "objects/json.h"
#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "objects/relation_index.h"
#include "tessark.h"

using tessark::copyOut;
using tessark::guardStatus;
using tessark::json;
using tessark::nullHandle;
using tessark::RelationEdge;

namespace {

// Every edge, grouped by name in byte order of the names, each group in the
// order its edges were added: the index keeps its names unordered, and a
// listing that changes order from one open to the next cannot be compared.
std::vector<RelationEdge> allEdges(const tessark::RelationIndex& index) {
  std::vector<RelationEdge> edges;
  index.forEachEdge([&](const RelationEdge& edge) { edges.push_back(edge); });
  std::stable_sort(edges.begin(), edges.end(), [](const RelationEdge& a, const RelationEdge& b) {
    return std::strcmp(a.relation_name, b.relation_name) < 0;
  });
  return edges;
}

json edgeJson(const RelationEdge& edge) {
  json out(json::Kind::Object);
  out["from_id"] = json(edge.from_id);
  // The field always holds its NUL: names are cut to 63 bytes.
  out["relation_name"] = json(std::string(edge.relation_name));
  out["to_id"] = json(edge.to_id);
  return out;
}

}  // namespace

extern "C" {

tsrk_status tsrk_object_types(tsrk_db* db, char* buffer, int32_t length) {
  if (!db) return tessark::nullHandle("db");
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return guardStatus(TSRK_ERR_IO, [&] {
    json counts(json::Kind::Object);
    for (const auto& [type, count] : db->object_store->typeCounts()) counts[type] = json(count);
    return copyOut(buffer, length, counts.toText(-1)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_relation_list(tsrk_db* db, const char* name, char* buffer, int32_t length) {
  if (!db) return tessark::nullHandle("db");
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return guardStatus(TSRK_ERR_IO, [&] {
    const std::vector<RelationEdge> edges =
        name ? db->relation_index->edgesNamed(name) : allEdges(*db->relation_index);
    json array(json::Kind::Array);
    for (std::size_t i = 0; i < edges.size(); ++i) array[i] = edgeJson(edges[i]);
    return copyOut(buffer, length, array.toText(-1)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

}  // extern "C"
