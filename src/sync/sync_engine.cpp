/*
 * Exports what changed on this device since a given sequence number, and merges deltas from other
 * devices into the object, relation and chunk stores. Both export forms are fed by one walk,
 * forEachExported, and both import forms end in the same merge methods, so struct and text follow
 * the same rules. A merge compares the incoming version with the one SyncState holds, writes the
 * store if the incoming one wins, and then notes that version in the state. A store pointer may be
 * null, and entries of its kind are then skipped.
 */
#include "sync/sync_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "objects/relation_index.h"
#include "sync/delta_elements.h"
#include "sync/delta_text_writer.h"
#include "sync/sync_state.h"
#include "util/component_file.h"
#include "util/file_reader.h"
#include "util/log.h"

namespace tessark {

namespace {

template <std::size_t N>
std::string_view fieldView(const char (&field)[N]) {
  // The view points into the field itself, so it must not outlive the struct. A field without a
  // NUL gives its full N bytes.
  return std::string_view(field,
                          static_cast<std::size_t>(std::find(field, field + N, '\0') - field));
}

// Whether an arriving copy (version `v`, removed or not) wins over the local
// one: the greater version; on equal versions (a copied directory) a
// removal over a copy that is there.
bool wins(const SyncVersion& v, bool removed, const SyncVersion& local, bool local_removed) {
  // With a local version of {5, 2} (clock, origin), an incoming {5, 7} wins on the origin and {4,
  // 9} loses on the clock.
  if (!(v == local)) return local < v;
  // Equal versions are usually the same change delivered again. Returning false for it makes a
  // repeated merge harmless.
  return removed && !local_removed;
}

// The same for object records; equal versions with different contents are
// settled by the contents, so that both sides keep the same one.
bool recordWins(const ObjectRecord& in, const SyncVersion& v, const ObjectRecord& local,
                const SyncVersion& local_version) {
  if (!(v == local_version)) return local_version < v;
  // Contents are compared in a fixed order: a tombstone beats a live record, then the greater data
  // bytes win, then the greater type name. Timestamps take no part, and records equal in all three
  // keep the local copy.
  if ((in.is_deleted != 0) != (local.is_deleted != 0)) return in.is_deleted != 0;
  const int data = fieldView(in.data).compare(fieldView(local.data));
  if (data != 0) return data > 0;
  return fieldView(in.type_name) > fieldView(local.type_name);
}

}  // namespace

// The receiver of one export walk. Callbacks are called without a test for being set, so an export
// must fill in all five. Arguments are references that hold only during the call; the chunk's
// node, for one, is reused for the next chunk. A record's callback gets just the origin, because
// its clock is already in the record.
struct SyncEngine::Visitor {
  std::function<void(const ChunkRemoval&)> chunk_removal;
  std::function<void(const ChunkNode&, const SyncVersion&)> chunk;
  std::function<void(const EdgeRemoval&)> edge_removal;
  std::function<void(const RelationEdge&, const SyncVersion&)> edge;
  std::function<void(const ObjectRecord&, uint64_t)> record;
};

SyncEngine::SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
                       ChunkStore* chunks)
    : SyncEngine(std::move(device_id), objects, relations, chunks, nullptr) {}

// A state passed in stays the caller's and must outlive the engine; without one the engine creates
// and owns its own. own_state_ has to be initialised before state_, which takes its pointer from
// it.
SyncEngine::SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
                       ChunkStore* chunks, SyncState* state)
    : device_id_(std::move(device_id)),
      objects_(objects),
      relations_(relations),
      chunks_(chunks),
      own_state_(state == nullptr ? std::make_unique<SyncState>("", objects, relations, chunks)
                                  : nullptr),
      state_(state == nullptr ? own_state_.get() : state) {}

// Defined here because destroying own_state_ needs the complete SyncState type.
SyncEngine::~SyncEngine() = default;

const std::string& SyncEngine::deviceId() const { return device_id_; }

// This is the device's own sequence number, in the same series as the `since` of an export, and
// not the clock of a version.
uint64_t SyncEngine::getCurrentClock() const { return state_->sequence(); }

void SyncEngine::onRecordMutated(uint64_t id) {
  if (objects_ == nullptr) return;
  ObjectRecord record;
  // The record is read only to learn whether the id exists; for an unknown id nothing is noted.
  if (!objects_->getRecord(id, record)) return;
  state_->objectChanged(id, objects_->stamp(id));
}

// Finds the ids of the stored chunks whose content hashes to `key`. The ids are gathered before
// anything is done with them, so a caller can remove those chunks without changing the store
// during the walk. The result is empty when no chunk matches.
std::vector<uint64_t> SyncEngine::localCopies(uint64_t key, uint64_t hint) const {
  std::vector<uint64_t> ids;
  if (chunks_ == nullptr) return ids;
  bool hinted = false;
  if (hint != 0) {
    // The key is computed again from the stored chunk, because the hinted id alone does not prove
    // that the content is still there. A hint of 0 means that no id is known.
    chunks_->read(hint, [&](const ChunkNode& c) { hinted = chunkKey(c) == key; });
  }
  SyncState::ChunkMeta meta;
  if (hinted && state_->chunkMeta(key, meta) && meta.copies <= 1) return {hint};
  // Several copies, or the one known has gone: a walk over the store finds
  // them (rare: one content stored twice on one device).
  chunks_->forEach([&](const ChunkNode& c) {
    if (chunkKey(c) == key) ids.push_back(c.id);
  });
  return ids;
}

// Calls the visitor in the order chunk removals, chunks, edge removals, edges, records, which the
// text writer depends on. Chunks and edges go out by rising sequence number within their lists;
// records follow the store's walk, with the unnoted ones last. The returned number belongs to the
// set of changes taken at the start, and becomes the delta's to_clock.
uint64_t SyncEngine::forEachExported(uint64_t since, Visitor& visit) const {
  SyncState::Changes changes = state_->changesSince(since);
  const auto bySeq = [](const auto& a, const auto& b) { return a.meta.seq < b.meta.seq; };
  std::sort(changes.chunks.begin(), changes.chunks.end(), bySeq);
  std::sort(changes.edges.begin(), changes.edges.end(), bySeq);

  if (chunks_ != nullptr) {
    for (const auto& c : changes.chunks) {
      if (c.meta.removed) visit.chunk_removal(ChunkRemoval{c.key, c.meta.version});
    }
    ChunkNode node;
    for (const auto& c : changes.chunks) {
      if (c.meta.removed) continue;
      // Copies under one key have the same content, so the first one that can still be read is
      // sent and the rest are passed over. If none is left, the chunk is omitted.
      for (const uint64_t id : localCopies(c.key, c.meta.local_id)) {
        if (chunks_->get(id, node)) {
          visit.chunk(node, c.meta.version);
          break;
        }
      }
    }
  }
  if (relations_ != nullptr) {
    for (const auto& e : changes.edges) {
      if (e.meta.removed) visit.edge_removal(EdgeRemoval{e.edge, e.meta.version});
    }
    for (const auto& e : changes.edges) {
      if (!e.meta.removed) visit.edge(e.edge, e.meta.version);
    }
  }
  if (objects_ != nullptr) {
    std::vector<std::pair<uint64_t, uint64_t>> unnoted;  // (id, clock)
    objects_->forEach([&](const ObjectRecord& record) {
      const auto it = changes.objects.find(record.id);
      // The noted version describes this record only while the clocks agree. With a noted clock of
      // 7 and a record at clock 9, the origin on file belongs to the older contents, so the record
      // goes to the second step.
      if (it != changes.objects.end() && it->second.version.clock == record.sync_vector_clock) {
        if (it->second.seq > since) visit.record(record, it->second.version.origin);
      } else {
        unnoted.emplace_back(record.id, record.sync_vector_clock);
      }
    });
    // Records the state has no entry for, or whose entry is older than the
    // record: objectMeta tells those stored before versions were kept
    // (origin 0, their clock as their sequence number) from changes made
    // here without a note, which take a sequence number now.
    for (const auto& [id, clock] : unnoted) {
      const SyncState::ObjectMeta meta = state_->objectMeta(id, clock);
      ObjectRecord record;
      // The record is fetched again because the walk's reference is gone. If its clock has moved
      // since, it is left out here, since the origin just looked up belongs to the earlier clock.
      if (meta.seq > since && objects_->getRecord(id, record) &&
          record.sync_vector_clock == clock) {
        visit.record(record, meta.version.origin);
      }
    }
  }
  return changes.to_sequence;
}

SyncDelta SyncEngine::exportDelta(uint64_t since) const {
  SyncDelta delta;
  delta.source_device_id = device_id_;
  delta.from_clock = since;
  Visitor visit;
  visit.chunk_removal = [&](const ChunkRemoval& r) { delta.chunk_removals.push_back(r); };
  // The copy and its version are appended together, so that index i means the same chunk in both
  // vectors. Edges and records keep to this as well.
  visit.chunk = [&](const ChunkNode& chunk, const SyncVersion& v) {
    delta.chunks.push_back(chunk);
    delta.chunk_versions.push_back(v);
  };
  visit.edge_removal = [&](const EdgeRemoval& r) { delta.edge_removals.push_back(r); };
  visit.edge = [&](const RelationEdge& edge, const SyncVersion& v) {
    delta.edges.push_back(edge);
    delta.edge_versions.push_back(v);
  };
  visit.record = [&](const ObjectRecord& record, uint64_t origin) {
    delta.records.push_back(record);
    delta.record_origins.push_back(origin);
  };
  delta.to_clock = forEachExported(since, visit);
  return delta;
}

// Writes elements straight into the text, without a SyncDelta in between. The writer cannot go
// back to a closed list: a chunk added after an edge would land in "edges".
std::string SyncEngine::exportText(uint64_t since) const {
  DeltaTextWriter writer(since);
  Visitor visit;
  visit.chunk_removal = [&](const ChunkRemoval& r) { writer.addChunkRemoval(r); };
  visit.chunk = [&](const ChunkNode& chunk, const SyncVersion& v) { writer.addChunk(chunk, v); };
  visit.edge_removal = [&](const EdgeRemoval& r) { writer.addEdgeRemoval(r); };
  visit.edge = [&](const RelationEdge& edge, const SyncVersion& v) { writer.addEdge(edge, v); };
  visit.record = [&](const ObjectRecord& record, uint64_t origin) {
    writer.addRecord(record, origin);
  };
  const uint64_t to = forEachExported(since, visit);
  return writer.finish(device_id_, to);
}

// Removals go before additions of the same kind, but versions decide the outcome. If a key is
// removed at clock 5 and added at clock 6, the removal is merged first and the addition then wins;
// at equal versions the removal stands.
MergeResult SyncEngine::applyDelta(const SyncDelta& delta) {
  MergeResult result;
  for (const ChunkRemoval& removal : delta.chunk_removals) mergeChunkRemoval(removal, result);
  for (std::size_t i = 0; i < delta.chunks.size(); ++i) {
    mergeChunk(delta.chunks[i], delta.chunkVersion(i), result);
  }
  for (const EdgeRemoval& removal : delta.edge_removals) {
    mergeEdge(removal.edge, removal.version, true, result);
  }
  for (std::size_t i = 0; i < delta.edges.size(); ++i) {
    mergeEdge(delta.edges[i], delta.edgeVersion(i), false, result);
  }
  uint64_t largest = 0;
  for (const ObjectRecord& record : delta.records) largest = std::max(largest, record.id);
  // The store learns the largest incoming id before the first record is put.
  beginRecords(largest);
  for (std::size_t i = 0; i < delta.records.size(); ++i) {
    mergeRecord(delta.records[i], delta.recordVersion(i).origin, result);
  }
  return result;
}

// What the first pass over a text learns for the merging passes. Members are known by their
// position, so a key given twice has two numbers and `last` keeps the later one.
struct SyncEngine::DeltaOutline {
  std::unordered_map<std::string, std::size_t> last;  // list -> its member that counts
  std::unordered_map<std::size_t, uint64_t> largest;  // by member: the largest record id
  std::string source;
};

namespace {

// These names must match kListOrder. mergeTextPass treats a key it does not test for as "records",
// so a new list needs a branch there too.
bool isStreamedList(const std::string& key) {
  return key == "records" || key == "edges" || key == "chunks" || key == "edge_removals" ||
         key == "chunk_removals";
}

// The lists in the order applyDelta merges them.
constexpr const char* kListOrder[] = {"chunk_removals", "chunks", "edge_removals", "edges",
                                      "records"};

// Compares positions along kListOrder and skips absent lists. With "edges" at member 0 and
// "chunks" at member 1, chunks are looked at first and edges then has the lower position, so the
// result is false.
bool listsInOrder(const std::unordered_map<std::string, std::size_t>& last) {
  std::size_t previous = 0;
  bool any = false;
  for (const char* list : kListOrder) {
    const auto it = last.find(list);
    if (it == last.end()) continue;
    if (any && it->second < previous) return false;
    previous = it->second;
    any = true;
  }
  return true;
}

}  // namespace

bool SyncEngine::outlineDelta(std::string_view text, DeltaOutline& out) {
  try {
    const bool object = json::parseStreamed(
        text, isStreamedList,
        [&](std::size_t member, const std::string& key, json&& value) {
          out.last[key] = member;
          if (key == "source_device_id") out.source = value.asString();
        },
        [&](std::size_t member, const std::string& key, json&& element) {
          out.last[key] = member;
          if (key == "records") {
            uint64_t& most = out.largest[member];
            // The maximum is kept per member, so ids in an overridden "records" list do not count.
            // Using the same reader as the merge gives the same id for odd elements, such as 0 for
            // one without an id.
            most = std::max(most, readDeltaRecord(element).id);
          }
        });
    if (!object) return false;
  } catch (const std::invalid_argument&) {
    logError("SyncEngine", "Failed to deserialize delta");
    return false;
  } catch (const std::out_of_range&) {
    logError("SyncEngine", "Failed to deserialize delta");
    return false;
  }
  return true;
}

// Merges the lists of one pass, or just the list `only` when that is not empty. It catches nothing
// itself, so it must be given the very text that outlineDelta has already read to the end.
void SyncEngine::mergeTextPass(std::string_view text, const DeltaOutline& outline,
                               const std::string& only, bool& records_begun, MergeResult& result) {
  const uint64_t legacy = legacyOrigin(outline.source);
  json::parseStreamed(
      text, isStreamedList, [](std::size_t, const std::string&, json&&) {},
      [&](std::size_t member, const std::string& key, json&& element) {
        if (!only.empty() && key != only) return;
        const auto it = outline.last.find(key);
        // Elements of an earlier member with the same key are dropped, as the last one counts.
        if (it == outline.last.end() || it->second != member) return;
        if (key == "chunk_removals") {
          mergeChunkRemoval(readDeltaChunkRemoval(element, legacy), result);
        } else if (key == "chunks") {
          mergeChunk(readDeltaChunk(element), readDeltaVersion(element, legacy), result);
        } else if (key == "edge_removals") {
          const EdgeRemoval removal = readDeltaEdgeRemoval(element, legacy);
          mergeEdge(removal.edge, removal.version, true, result);
        } else if (key == "edges") {
          mergeEdge(readDeltaEdge(element), readDeltaVersion(element, legacy), false, result);
        } else {
          // The ids are reserved once, just before the first record. The flag belongs to the
          // caller, so it holds across passes.
          if (!records_begun) {
            const auto most = outline.largest.find(member);
            beginRecords(most != outline.largest.end() ? most->second : 0);
            records_begun = true;
          }
          mergeRecord(readDeltaRecord(element), readDeltaOrigin(element, legacy), result);
        }
      });
}

MergeResult SyncEngine::applyText(std::string_view text) {
  // A delta's text names its sender last (members in byte order), and the
  // versions of elements from a library that kept none derive from it: a
  // first pass reads the members and checks the whole text, then the
  // elements are merged as they are read (see below). Each pass holds one
  // element at a time. A key given twice counts as parse() counts it: the
  // last time.
  DeltaOutline outline;
  // No store or state has been touched at this point, so a text that fails the first pass changes
  // nothing and gives zero counts.
  if (!outlineDelta(text, outline)) return MergeResult{};
  MergeResult result;
  bool records_begun = false;
  // A text written here has its lists in applyDelta's order (members in
  // byte order), so one pass does; a text ordered otherwise takes one pass
  // per list.
  if (listsInOrder(outline.last)) {
    mergeTextPass(text, outline, "", records_begun, result);
  } else {
    for (const char* list : kListOrder) {
      if (outline.last.count(list) != 0) mergeTextPass(text, outline, list, records_begun, result);
    }
  }
  return result;
}

void SyncEngine::beginRecords(uint64_t largest_id) {
  // An id of 0 stands for no records, or none with an id above 0, and there is nothing to reserve.
  if (objects_ != nullptr && largest_id != 0) objects_->reserveIds(largest_id);
}

void SyncEngine::mergeRecord(const ObjectRecord& incoming, uint64_t origin, MergeResult& result) {
  if (objects_ == nullptr) return;
  const SyncVersion version{incoming.sync_vector_clock, origin};
  ObjectRecord local;
  // Without a local record there is nothing to compare, so the incoming one is taken at any
  // version, tombstones included. It counts as applied but not as replaced: one new, one winning
  // and one losing record give 2 applied, 1 replaced and 1 skipped.
  if (!objects_->getRecord(incoming.id, local)) {
    objects_->putRecord(incoming);
    state_->objectMerged(incoming.id, version);
    ++result.records_applied;
    return;
  }
  const SyncVersion local_version =
      state_->objectMeta(incoming.id, local.sync_vector_clock).version;
  if (recordWins(incoming, version, local, local_version)) {
    objects_->putRecord(incoming);
    // The note keeps the sender's clock and origin, so that a later comparison or export uses the
    // version of the original change.
    state_->objectMerged(incoming.id, version);
    ++result.records_applied;
    ++result.records_replaced;
  } else {
    ++result.records_skipped;
  }
}

void SyncEngine::mergeEdge(const RelationEdge& edge, const SyncVersion& version, bool removed,
                           MergeResult& result) {
  if (relations_ == nullptr) return;
  SyncState::EdgeMeta local;
  // An edge the state does not know is merged at any version, even as a removal. The noted removal
  // then holds off older additions: after a removal at {8, 1}, an addition at {5, 2} loses.
  if (state_->edgeMeta(edge, local) && !wins(version, removed, local.version, local.removed)) {
    return;
  }
  const std::string name(fieldView(edge.relation_name));
  if (removed) {
    relations_->removeRelation(name, edge.from_id, edge.to_id);
  } else {
    relations_->addRelation(name, edge.from_id, edge.to_id);
  }
  state_->edgeMerged(edge, version, removed);
  ++result.edges_applied;
}

void SyncEngine::mergeChunk(const ChunkNode& chunk, const SyncVersion& version,
                            MergeResult& result) {
  if (chunks_ == nullptr) return;
  const uint64_t key = chunkKey(chunk);
  SyncState::ChunkMeta local;
  const bool known = state_->chunkMeta(key, local);
  if (known && !wins(version, false, local.version, local.removed)) return;
  if (known && !local.removed && local.copies > 0) {
    // The content is here already: only its version moves on.
    state_->chunkMerged(key, version, false, local.local_id, local.copies);
    return;
  }
  // A sink takes over the storing and must return the id the chunk was given here. That id, not
  // the sender's, becomes the hint for localCopies. This is also reached for a removed chunk that
  // comes back with a greater version.
  const uint64_t id = chunk_sink_ ? chunk_sink_(chunk) : chunks_->put(chunk);
  state_->chunkMerged(key, version, false, id, 1);
  ++result.chunks_added;
}

void SyncEngine::mergeChunkRemoval(const ChunkRemoval& removal, MergeResult& result) {
  if (chunks_ == nullptr) return;
  SyncState::ChunkMeta local;
  const bool known = state_->chunkMeta(removal.key, local);
  if (known && !wins(removal.version, true, local.version, local.removed)) return;
  // When the key is unknown or already removed, there is nothing to delete and only the version is
  // noted.
  if (known && !local.removed) {
    // Local copies are removed one by one and counted singly, so content stored twice adds 2 to
    // chunks_removed.
    for (const uint64_t id : localCopies(removal.key, local.local_id)) {
      if (chunk_remover_) {
        chunk_remover_(id);
      } else {
        chunks_->remove(id);
      }
      ++result.chunks_removed;
    }
  }
  // Noted even if no chunk was deleted, so that an older copy arriving later from another device
  // does not bring the content back.
  state_->chunkMerged(removal.key, removal.version, true, 0, 0);
}

bool SyncEngine::exportToFile(const std::string& path, uint64_t since) const {
  const std::string text = exportText(since);
  return saveComponentFile(path, SaveLines{},
                           [&text](FileWriter& out) { out.write(text.data(), text.size()); });
}

bool SyncEngine::importFromFile(const std::string& path, MergeResult& result) {
  // Read, not mapped: a delta file comes from elsewhere (a shared folder, a
  // transfer in progress), and one cut short under a mapping would end the
  // process at the first read of a lost page.
  std::string text;
  {
    FileReader in(path);
    if (!in.isOpen()) return false;
    // A failed read returns before anything is merged and leaves `result` as it was.
    if (!in.readString(text, static_cast<std::size_t>(in.size()))) return false;
  }
  // True means only that the file was read. Text that is no delta also gets here, and shows as
  // zero counts.
  result = applyText(text);
  return true;
}

// Setting an empty sink goes back to chunks_->put.
void SyncEngine::setChunkSink(ChunkSink sink) { chunk_sink_ = std::move(sink); }

// The remover replaces chunks_->remove and is called once per local copy, so it has to delete the
// chunk itself.
void SyncEngine::setChunkRemover(ChunkRemover remover) { chunk_remover_ = std::move(remover); }

}  // namespace tessark
