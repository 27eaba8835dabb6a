#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/c_boundary.h"
#include "api/database.h"
#include "api/text_out.h"
#include "objects/json.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "tessark.h"

using tessark::copyOut;
using tessark::failed;
using tessark::guardStatus;
using tessark::json;
using tessark::nullArgument;
using tessark::nullHandle;
using tessark::ObjectStore;

namespace {

// The edge as sync notes it: the name cut as the relation index cuts it.
tessark::RelationEdge edgeOf(const char* name, uint64_t from_id, uint64_t to_id) {
  tessark::RelationEdge edge{};
  std::memcpy(edge.relation_name, name, strnlen(name, tessark::RelationIndex::kMaxNameBytes));
  edge.from_id = from_id;
  edge.to_id = to_id;
  return edge;
}

// The body of both relation look-ups: `ends` are the targets of a source or
// the sources of a target.
// A capacity of 0 asks for the number of ends alone, the size to ask with.
tsrk_status copyEnds(const std::vector<uint64_t>& ends, uint64_t* out_ids, int32_t* count) {
  if (*count == 0) {
    *count = static_cast<int32_t>(std::min<std::size_t>(ends.size(), INT32_MAX));
    return TSRK_OK;
  }
  const auto n = static_cast<int32_t>(std::min<int64_t>(*count, ends.size()));
  std::copy(ends.begin(), ends.begin() + n, out_ids);
  *count = n;
  return TSRK_OK;
}

// The body of tsrk_relation_get_targets and _sources, `ends` the lookup.
tsrk_status relationEnds(tsrk_db* db, const char* name, uint64_t id, uint64_t* out_ids,
                         int32_t* count,
                         std::vector<uint64_t> (tessark::RelationIndex::*ends)(const std::string&,
                                                                               uint64_t) const) {
  if (!db) return nullHandle("db");
  if (!name) return nullArgument("name");
  if (!count) return nullArgument("count");
  if (!out_ids && *count != 0) return nullArgument("out_ids");
  // A negative capacity writes nothing, not even the count.
  if (*count < 0) return TSRK_OK;
  return guardStatus(TSRK_ERR_IO, [&] {
    return copyEnds((db->relation_index.get()->*ends)(name, id), out_ids, count);
  });
}

// An edge joins objects, or an object and a passage ("sourceDocument" runs
// from a document object to its chunks): an end that names neither would
// only ever be reported as dangling.
bool isStoredEnd(const tsrk_db& db, uint64_t id) {
  return db.object_store->isLive(id) || db.chunk_store->read(id, [](const tessark::ChunkNode&) {});
}

tsrk_status noObject(uint64_t id) {
  return failed(TSRK_ERR_NOT_FOUND, "no object with id %llu", static_cast<unsigned long long>(id));
}

// Sync stamps every object change made here with the record's new clock.
void noteObjectChange(tsrk_db& db, uint64_t id) {
  tessark::ObjectRecord record;
  if (db.object_store->getRecord(id, record)) {
    db.sync_state->objectChanged(id, record.sync_vector_clock);
  }
}

}  // namespace

extern "C" {

tsrk_status tsrk_object_put(tsrk_db* db, const char* type_name, const char* json_text,
                            uint64_t* out_id) {
  if (!db) return nullHandle("db");
  if (!type_name) return nullArgument("type_name");
  if (!json_text) return nullArgument("json_text");
  return guardStatus(TSRK_ERR_IO, [&] {
    // parse throws for an unconvertible number or nesting too deep: status 2.
    const json value = json::parse(json_text);
    // Loaded first: it gives the store this device's range of ids.
    db->sync_state->ensureLoaded();
    uint64_t id = 0;
    switch (db->object_store->tryPut(type_name, value, id)) {
      case ObjectStore::PutResult::kOk:
        break;
      case ObjectStore::PutResult::kTooLarge:
        return failed(TSRK_ERR_INVALID_ARGUMENT, "object text of %zu bytes is longer than %zu",
                      value.toText(-1).size(), ObjectStore::kMaxDataBytes);
      case ObjectStore::PutResult::kIdOutOfRange:
        return failed(TSRK_ERR_INVALID_ARGUMENT, "object id %llu is reserved",
                      static_cast<unsigned long long>(UINT64_MAX));
    }
    noteObjectChange(*db, id);
    if (out_id) *out_id = id;
    return TSRK_OK;
  });
}

tsrk_status tsrk_object_get(tsrk_db* db, uint64_t id, char* buffer, int32_t length) {
  if (!db) return nullHandle("db");
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return guardStatus(TSRK_ERR_IO, [&] {
    json value;
    if (!db->object_store->get(id, value)) return noObject(id);
    return copyOut(buffer, length, value.toText(-1)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_object_remove(tsrk_db* db, uint64_t id) {
  if (!db) return nullHandle("db");
  return guardStatus(TSRK_ERR_IO, [&] {
    db->sync_state->ensureLoaded();
    if (!db->object_store->remove(id)) return noObject(id);
    noteObjectChange(*db, id);
    // Edges dropped with their object are removals like any other.
    for (const tessark::RelationEdge& edge : db->relation_index->removeObject(id)) {
      db->sync_state->edgeRemoved(edge);
    }
    return TSRK_OK;
  });
}

tsrk_status tsrk_object_query(tsrk_db* db, const char* type_name, const char* field,
                              const char* value, char* buffer, int32_t length, int32_t limit) {
  if (!db) return nullHandle("db");
  if (!type_name) return nullArgument("type_name");
  if (!buffer || length < 1) return tessark::badBuffer(buffer, length);
  return guardStatus(TSRK_ERR_IO, [&] {
    std::vector<json> objects = field && value
                                    ? db->object_store->query(type_name, field, value, limit)
                                    : db->object_store->getAll(type_name, 0, limit);
    json array(json::Kind::Array);
    for (std::size_t i = 0; i < objects.size(); ++i) array[i] = std::move(objects[i]);
    return copyOut(buffer, length, array.toText(-1)) ? TSRK_OK : TSRK_ERR_INVALID_ARGUMENT;
  });
}

tsrk_status tsrk_relation_add(tsrk_db* db, const char* name, uint64_t from_id, uint64_t to_id) {
  if (!db) return nullHandle("db");
  if (!name) return nullArgument("name");
  return guardStatus(TSRK_ERR_IO, [&] {
    for (const uint64_t end : {from_id, to_id}) {
      if (!isStoredEnd(*db, end)) {
        return failed(TSRK_ERR_NOT_FOUND, "no object or chunk with id %llu",
                      static_cast<unsigned long long>(end));
      }
    }
    db->sync_state->ensureLoaded();
    db->relation_index->addRelation(name, from_id, to_id);
    db->sync_state->edgeAdded(edgeOf(name, from_id, to_id));
    return TSRK_OK;
  });
}

tsrk_status tsrk_relation_remove(tsrk_db* db, const char* name, uint64_t from_id, uint64_t to_id) {
  if (!db) return nullHandle("db");
  if (!name) return nullArgument("name");
  return guardStatus(TSRK_ERR_IO, [&] {
    db->sync_state->ensureLoaded();
    if (!db->relation_index->removeRelation(name, from_id, to_id)) {
      return failed(TSRK_ERR_NOT_FOUND, "no edge %llu -%.*s-> %llu",
                    static_cast<unsigned long long>(from_id),
                    static_cast<int>(tessark::RelationIndex::kMaxNameBytes), name,
                    static_cast<unsigned long long>(to_id));
    }
    db->sync_state->edgeRemoved(edgeOf(name, from_id, to_id));
    return TSRK_OK;
  });
}

tsrk_status tsrk_relation_get_targets(tsrk_db* db, const char* name, uint64_t from_id,
                                      uint64_t* out_ids, int32_t* count) {
  return relationEnds(db, name, from_id, out_ids, count, &tessark::RelationIndex::getTargets);
}

tsrk_status tsrk_relation_get_sources(tsrk_db* db, const char* name, uint64_t to_id,
                                      uint64_t* out_ids, int32_t* count) {
  return relationEnds(db, name, to_id, out_ids, count, &tessark::RelationIndex::getSources);
}

}  // extern "C"
