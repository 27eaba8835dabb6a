#include "tessark/sync_engine.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "objects/relation_index.h"
#include "sync/delta_text_writer.h"
#include "util/component_file.h"
#include "util/file_reader.h"

namespace tessark {

namespace {

constexpr uint64_t kLastClock = std::numeric_limits<uint64_t>::max();

// One step past `clock`, except that the last value stays: wrapping to 0
// would put every later change behind all that came before.
uint64_t nextClock(uint64_t clock) { return clock == kLastClock ? clock : clock + 1; }

template <std::size_t N>
std::string_view fieldView(const char (&field)[N]) {
  return std::string_view(field,
                          static_cast<std::size_t>(std::find(field, field + N, '\0') - field));
}

// What a merge compares chunks by: ids are local to each device and
// embeddings do not travel, so the document, the page and the text are all
// that say two chunks are the same passage.
bool sameContent(const ChunkNode& a, const ChunkNode& b) {
  return a.doc_id == b.doc_id && a.page_number == b.page_number &&
         fieldView(a.text) == fieldView(b.text);
}

uint64_t contentHash(const ChunkNode& chunk) {
  uint64_t place = (static_cast<uint64_t>(chunk.doc_id) << 32) | chunk.page_number;
  // splitmix64's finaliser, so that doc and page spread over every bit
  // before they meet the text's hash.
  place ^= place >> 30;
  place *= 0xbf58476d1ce4e5b9ULL;
  place ^= place >> 27;
  place *= 0x94d049bb133111ebULL;
  place ^= place >> 31;
  return static_cast<uint64_t>(std::hash<std::string_view>{}(fieldView(chunk.text))) ^ place;
}

// The contents of the local chunks plus those stored earlier in the same
// merge. Local chunks are kept as (hash, id) pairs, 16 bytes each whatever
// their text, and read back from the store only when a hash matches; the
// chunks stored by this merge are compared against the delta's own copies,
// which outlive the set.
class ChunkContentSet {
 public:
  explicit ChunkContentSet(const ChunkStore& store) : store_(store) {
    local_.reserve(store.size());
    store.forEach(
        [this](const ChunkNode& chunk) { local_.emplace_back(contentHash(chunk), chunk.id); });
    std::sort(local_.begin(), local_.end());
  }

  bool contains(const ChunkNode& chunk) const {
    const uint64_t hash = contentHash(chunk);
    auto it = std::lower_bound(local_.begin(), local_.end(), std::make_pair(hash, uint64_t{0}));
    for (; it != local_.end() && it->first == hash; ++it) {
      bool same = false;
      // A chunk removed since the walk has no content left to match.
      store_.read(it->second, [&](const ChunkNode& local) { same = sameContent(local, chunk); });
      if (same) return true;
    }
    const auto range = merged_.equal_range(hash);
    for (auto m = range.first; m != range.second; ++m) {
      if (sameContent(*m->second, chunk)) return true;
    }
    return false;
  }

  void addMerged(const ChunkNode& chunk) { merged_.emplace(contentHash(chunk), &chunk); }

 private:
  const ChunkStore& store_;
  std::vector<std::pair<uint64_t, uint64_t>> local_;  // (content hash, chunk id), sorted
  std::unordered_multimap<uint64_t, const ChunkNode*> merged_;
};

}  // namespace

SyncEngine::SyncEngine(std::string device_id, ObjectStore* objects, RelationIndex* relations,
                       ChunkStore* chunks)
    : device_id_(std::move(device_id)), objects_(objects), relations_(relations), chunks_(chunks) {}

const std::string& SyncEngine::deviceId() const { return device_id_; }

uint64_t SyncEngine::getCurrentClock() const {
  // With an object store the device's clock is the store's: every put and
  // removal there takes a clock too, whether or not it goes through here.
  return objects_ != nullptr ? objects_->clock() : current_clock_;
}

void SyncEngine::onRecordMutated(uint64_t id) {
  if (objects_ != nullptr) {
    objects_->stamp(id);
  } else {
    current_clock_ = nextClock(current_clock_);
  }
}

void SyncEngine::forEachExported(uint64_t since,
                                 const std::function<void(const ChunkNode&)>& on_chunk,
                                 const std::function<void(const RelationEdge&)>& on_edge,
                                 const std::function<void(const ObjectRecord&)>& on_record) const {
  if (chunks_ != nullptr) {
    // Compared as unsigned, so a timestamp before the epoch counts as large.
    chunks_->forEach([&](const ChunkNode& chunk) {
      if (static_cast<uint64_t>(chunk.insert_timestamp) > since) on_chunk(chunk);
    });
  }
  // Edges carry no clock: every one goes out every time.
  if (relations_ != nullptr) relations_->forEachEdge(on_edge);
  if (objects_ != nullptr) {
    objects_->forEach([&](const ObjectRecord& record) {
      if (record.sync_vector_clock > since) on_record(record);
    });
  }
}

SyncDelta SyncEngine::exportDelta(uint64_t since) const {
  SyncDelta delta;
  delta.source_device_id = device_id_;
  delta.from_clock = since;
  delta.to_clock = getCurrentClock();
  forEachExported(
      since, [&](const ChunkNode& chunk) { delta.chunks.push_back(chunk); },
      [&](const RelationEdge& edge) { delta.edges.push_back(edge); },
      [&](const ObjectRecord& record) { delta.records.push_back(record); });
  return delta;
}

std::string SyncEngine::exportText(uint64_t since) const {
  DeltaTextWriter writer(since);
  forEachExported(
      since, [&](const ChunkNode& chunk) { writer.addChunk(chunk); },
      [&](const RelationEdge& edge) { writer.addEdge(edge); },
      [&](const ObjectRecord& record) { writer.addRecord(record); });
  return writer.finish(device_id_, getCurrentClock());
}

MergeResult SyncEngine::applyDelta(const SyncDelta& delta) {
  MergeResult result;
  // A store raises its own clock with every record it takes; a skipped
  // record's clock lies at or below the local copy's.
  if (objects_ == nullptr) {
    for (const ObjectRecord& record : delta.records) {
      current_clock_ = std::max(current_clock_, record.sync_vector_clock);
    }
  }
  if (objects_ != nullptr) mergeRecords(delta, result);
  if (relations_ != nullptr) mergeEdges(delta, result);
  if (chunks_ != nullptr && !delta.chunks.empty()) mergeChunks(delta, result);
  return result;
}

void SyncEngine::mergeRecords(const SyncDelta& delta, MergeResult& result) {
  uint64_t largest = 0;
  for (const ObjectRecord& incoming : delta.records) largest = std::max(largest, incoming.id);
  if (largest != 0) objects_->reserveIds(largest);
  ObjectRecord local;
  for (const ObjectRecord& incoming : delta.records) {
    if (!objects_->getRecord(incoming.id, local)) {
      objects_->putRecord(incoming);
      ++result.records_applied;
      continue;
    }
    // With equal clocks both devices keep the version of the greater device
    // id. std::string compares bytes as unsigned char, a prefix first.
    const bool incoming_wins = incoming.sync_vector_clock > local.sync_vector_clock ||
                               (incoming.sync_vector_clock == local.sync_vector_clock &&
                                device_id_ < delta.source_device_id);
    if (incoming_wins) {
      objects_->putRecord(incoming);
      ++result.records_applied;
      ++result.records_replaced;
    } else {
      ++result.records_skipped;
    }
  }
}

void SyncEngine::mergeEdges(const SyncDelta& delta, MergeResult& result) {
  for (const RelationEdge& edge : delta.edges) {
    relations_->addRelation(std::string(fieldView(edge.relation_name)), edge.from_id, edge.to_id);
    ++result.edges_applied;
  }
}

void SyncEngine::mergeChunks(const SyncDelta& delta, MergeResult& result) {
  ChunkContentSet known(*chunks_);
  for (const ChunkNode& chunk : delta.chunks) {
    if (known.contains(chunk)) continue;
    if (chunk_sink_) {
      chunk_sink_(chunk);
    } else {
      chunks_->put(chunk);
    }
    known.addMerged(chunk);
    ++result.chunks_added;
  }
}

bool SyncEngine::exportToFile(const std::string& path, uint64_t since) const {
  const std::string text = exportText(since);
  return saveComponentFile(path, SaveLines{},
                           [&text](FileWriter& out) { out.write(text.data(), text.size()); });
}

bool SyncEngine::importFromFile(const std::string& path, MergeResult& result) {
  std::string text;
  {
    FileReader in(path);
    if (!in.isOpen()) return false;
    if (!in.readString(text, static_cast<std::size_t>(in.size()))) return false;
  }
  result = applyDelta(SyncDelta::deserialize(text));
  return true;
}

void SyncEngine::setChunkSink(ChunkSink sink) { chunk_sink_ = std::move(sink); }

}  // namespace tessark
