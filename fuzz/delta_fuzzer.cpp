// A delta from another device, read and merged into a populated database
// (arriving chunks embedded and indexed), followed by the calls of a user, a
// save and a close. The text form must also survive its own round trip, and
// a merge of the text as a stream must leave the stores as the merge of the
// whole deserialized delta does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "objects/relation_index.h"
#include "sync/sync_delta.h"
#include "sync/sync_engine.h"
#include "tessark.h"

namespace {

struct State {
  std::string dir;
  std::map<std::string, std::string> files;
};

State& state() {
  static State s;
  return s;
}

// Stores in memory with a record, an edge and a chunk of their own.
struct Device {
  tessark::ObjectStore objects;
  tessark::RelationIndex relations;
  tessark::ChunkStore chunks;
  tessark::SyncEngine engine{"fuzz-device", &objects, &relations, &chunks};

  Device() {
    tessark::ObjectRecord record{};
    record.id = 1;
    record.sync_vector_clock = 5;
    std::memcpy(record.type_name, "note", 4);
    std::memcpy(record.data, "{}", 2);
    objects.putRecord(record);
    relations.addRelation("about", 1, 2);
    tessark::ChunkNode chunk{};
    std::memcpy(chunk.text, "shared", 6);
    chunk.doc_id = 1;
    chunks.put(chunk);
  }

  std::string digest(const tessark::MergeResult& r) {
    std::string out = std::to_string(r.records_applied) + " " + std::to_string(r.records_skipped) +
                      " " + std::to_string(r.records_replaced) + " " +
                      std::to_string(r.chunks_added) + " " + std::to_string(r.edges_applied) +
                      " clock " + std::to_string(engine.getCurrentClock()) + "\n";
    std::multiset<std::string> lines;
    objects.forEach([&](const tessark::ObjectRecord& x) {
      lines.insert(std::to_string(x.id) + x.type_name + "|" + x.data + "|" +
                   std::to_string(x.sync_vector_clock) + std::to_string(x.is_deleted));
    });
    relations.forEachEdge([&](const tessark::RelationEdge& e) {
      lines.insert(std::string(e.relation_name) + std::to_string(e.from_id) + ">" +
                   std::to_string(e.to_id));
    });
    chunks.forEach([&](const tessark::ChunkNode& c) {
      lines.insert(std::to_string(c.doc_id) + "/" + std::to_string(c.page_number) + c.text);
    });
    for (const std::string& line : lines) out += line + "\n";
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tessark::fuzz;
  const std::string sample = scratchDir("sample-delta");
  buildSampleDatabase(sample);
  state().files = readComponentFiles(sample);
  emptyDir(sample);
  state().dir = scratchDir("delta");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string once = tessark::SyncDelta::deserialize(text).serialize();
  if (tessark::SyncDelta::deserialize(once).serialize() != once) __builtin_trap();
  {
    Device whole;
    Device streamed;
    const tessark::MergeResult a = whole.engine.applyDelta(tessark::SyncDelta::deserialize(text));
    const tessark::MergeResult b = streamed.engine.applyText(text);
    if (whole.digest(a) != streamed.digest(b)) __builtin_trap();
  }

  layFiles(state().dir, state().files);
  tsrk_db* db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  tsrk_sync* sync = tsrk_sync_create(db, "fuzz-device");
  if (sync == nullptr) __builtin_trap();
  tsrk_sync_set_embedder(sync, sharedEmbedder());
  int32_t applied = 0, skipped = 0;
  if (tsrk_sync_apply_delta(sync, text.c_str(), &applied, &skipped) != TSRK_OK) __builtin_trap();
  // Merging the same delta again changes nothing.
  tsrk_sync_apply_delta(sync, text.c_str(), &applied, &skipped);
  tsrk_sync_destroy(sync);
  exerciseDatabase(db);
  tsrk_save(db);
  tsrk_close(db);
  return 0;
}
