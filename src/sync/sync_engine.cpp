#include "tessark/sync_engine.h"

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
#include "util/component_file.h"
#include "util/file_reader.h"
#include "util/log.h"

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
// merge, as (hash, id) pairs, 16 bytes each whatever their text, read back
// from the store only when a hash matches: a merge holds no copy of the
// chunks it stored, so that it can take them one at a time from a stream.
}  // namespace

class SyncEngine::ChunkContentSet {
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
      if (holds(it->second, chunk)) return true;
    }
    const auto range = merged_.equal_range(hash);
    for (auto m = range.first; m != range.second; ++m) {
      if (holds(m->second, chunk)) return true;
    }
    const auto kept = kept_.equal_range(hash);
    for (auto m = kept.first; m != kept.second; ++m) {
      if (sameContent(m->second, chunk)) return true;
    }
    return false;
  }

  // A chunk the store holds under `stored_id` is read back from it; one a
  // sink stored elsewhere is kept here, its content only.
  void addMerged(const ChunkNode& chunk, uint64_t stored_id) {
    const uint64_t hash = contentHash(chunk);
    if (holds(stored_id, chunk)) {
      merged_.emplace(hash, stored_id);
      return;
    }
    ChunkNode copy{};
    copy.doc_id = chunk.doc_id;
    copy.page_number = chunk.page_number;
    std::memcpy(copy.text, chunk.text, sizeof copy.text);
    kept_.emplace(hash, copy);
  }

 private:
  // A chunk removed since has no content left to match.
  bool holds(uint64_t id, const ChunkNode& chunk) const {
    bool same = false;
    store_.read(id, [&](const ChunkNode& local) { same = sameContent(local, chunk); });
    return same;
  }

  const ChunkStore& store_;
  std::vector<std::pair<uint64_t, uint64_t>> local_;  // (content hash, chunk id), sorted
  std::unordered_multimap<uint64_t, uint64_t> merged_;
  std::unordered_multimap<uint64_t, ChunkNode> kept_;
};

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
  uint64_t largest = 0;
  for (const ObjectRecord& record : delta.records) largest = std::max(largest, record.id);
  beginRecords(largest);
  for (const ObjectRecord& record : delta.records) {
    mergeRecord(record, delta.source_device_id, result);
  }
  for (const RelationEdge& edge : delta.edges) mergeEdge(edge, result);
  if (chunks_ != nullptr && !delta.chunks.empty()) {
    ChunkContentSet known(*chunks_);
    for (const ChunkNode& chunk : delta.chunks) mergeChunk(chunk, known, result);
  }
  return result;
}

MergeResult SyncEngine::applyText(std::string_view text) {
  using strovik::json;
  // A delta's text names its sender after its records (members in byte
  // order), and a record's merge needs the sender: a first pass reads the
  // members and checks the whole text, then one pass per list merges its
  // elements as they are read, in the order applyDelta merges them. Each
  // pass holds one element at a time. A key given twice counts as parse()
  // counts it: the last time.
  static const char* const kLists[] = {"records", "edges", "chunks"};
  const auto streamed = [](const std::string& key) {
    return key == "records" || key == "edges" || key == "chunks";
  };
  std::unordered_map<std::string, std::size_t> last;
  std::unordered_map<std::size_t, uint64_t> largest;  // by member: the largest record id
  std::string source;
  try {
    const bool object = json::parseStreamed(
        text, streamed,
        [&](std::size_t member, const std::string& key, json&& value) {
          last[key] = member;
          if (key == "source_device_id") source = value.asString();
        },
        [&](std::size_t member, const std::string& key, json&& element) {
          last[key] = member;
          if (key == "records") {
            uint64_t& most = largest[member];
            most = std::max(most, readDeltaRecord(element).id);
          }
        });
    if (!object) return MergeResult{};
  } catch (const std::invalid_argument&) {
    logError("SyncEngine", "Failed to deserialize delta");
    return MergeResult{};
  } catch (const std::out_of_range&) {
    logError("SyncEngine", "Failed to deserialize delta");
    return MergeResult{};
  }

  MergeResult result;
  const auto lastOf = [&](const char* key) {
    const auto it = last.find(key);
    return it != last.end() ? it->second : std::numeric_limits<std::size_t>::max();
  };
  std::unique_ptr<ChunkContentSet> known;
  for (const char* list : kLists) {
    const std::size_t wanted = lastOf(list);
    if (wanted == std::numeric_limits<std::size_t>::max()) continue;
    const std::string name = list;
    if (name == "records") beginRecords(largest.count(wanted) ? largest[wanted] : 0);
    if (name == "chunks" && chunks_ == nullptr) continue;
    json::parseStreamed(
        text, streamed, [](std::size_t, const std::string&, json&&) {},
        [&](std::size_t member, const std::string& key, json&& element) {
          if (member != wanted || key != name) return;
          if (name == "records") {
            mergeRecord(readDeltaRecord(element), source, result);
          } else if (name == "edges") {
            mergeEdge(readDeltaEdge(element), result);
          } else {
            if (known == nullptr) known = std::make_unique<ChunkContentSet>(*chunks_);
            mergeChunk(readDeltaChunk(element), *known, result);
          }
        });
  }
  return result;
}

void SyncEngine::beginRecords(uint64_t largest_id) {
  if (objects_ != nullptr && largest_id != 0) objects_->reserveIds(largest_id);
}

void SyncEngine::mergeRecord(const ObjectRecord& incoming, const std::string& source,
                             MergeResult& result) {
  // A store raises its own clock with every record it takes; a skipped
  // record's clock lies at or below the local copy's.
  if (objects_ == nullptr) {
    current_clock_ = std::max(current_clock_, incoming.sync_vector_clock);
    return;
  }
  ObjectRecord local;
  if (!objects_->getRecord(incoming.id, local)) {
    objects_->putRecord(incoming);
    ++result.records_applied;
    return;
  }
  // With equal clocks both devices keep the version of the greater device
  // id. std::string compares bytes as unsigned char, a prefix first.
  const bool incoming_wins =
      incoming.sync_vector_clock > local.sync_vector_clock ||
      (incoming.sync_vector_clock == local.sync_vector_clock && device_id_ < source);
  if (incoming_wins) {
    objects_->putRecord(incoming);
    ++result.records_applied;
    ++result.records_replaced;
  } else {
    ++result.records_skipped;
  }
}

void SyncEngine::mergeEdge(const RelationEdge& edge, MergeResult& result) {
  if (relations_ == nullptr) return;
  relations_->addRelation(std::string(fieldView(edge.relation_name)), edge.from_id, edge.to_id);
  ++result.edges_applied;
}

void SyncEngine::mergeChunk(const ChunkNode& chunk, ChunkContentSet& known, MergeResult& result) {
  if (known.contains(chunk)) return;
  const uint64_t id = chunk_sink_ ? chunk_sink_(chunk) : chunks_->put(chunk);
  known.addMerged(chunk, id);
  ++result.chunks_added;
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
    if (!in.readString(text, static_cast<std::size_t>(in.size()))) return false;
  }
  result = applyText(text);
  return true;
}

void SyncEngine::setChunkSink(ChunkSink sink) { chunk_sink_ = std::move(sink); }

}  // namespace tessark
