#include "tessark/knowledge_graph.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

#include "api/log.h"
#include "storage/file_reader.h"
#include "storage/file_replace.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "KnowledgeGraph";

uint32_t checkedU32(std::size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("KnowledgeGraph: too large for a 32-bit field of kg.bin");
  }
  return static_cast<uint32_t>(n);
}

void writeText(FileWriter& out, const std::string& text) {
  out.writeValue(checkedU32(text.size()));
  out.write(text.data(), text.size());
}

// Every length is checked against the bytes left before anything is
// allocated, so a damaged file can neither read past its end nor make us
// allocate more than its own size.
bool readText(FileReader& in, std::string& out) {
  uint32_t length = 0;
  if (!in.readValue(length) || length > in.remaining()) return false;
  return in.readString(out, length);
}

bool readChunkList(FileReader& in, std::vector<uint64_t>& out) {
  uint32_t count = 0;
  if (!in.readValue(count) || count > in.remaining() / sizeof(uint64_t)) return false;
  out.resize(count);
  // The host is little-endian (binary_io.h), so the ids load as one block.
  return count == 0 || in.read(out.data(), count * sizeof(uint64_t));
}

}  // namespace

KnowledgeGraph::KnowledgeGraph() = default;

KnowledgeGraph::KnowledgeGraph(std::string path) : path_(std::move(path)) {}

void KnowledgeGraph::addChunkEntities(uint64_t chunk_id, const std::vector<Entity>& entities) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (entities.empty()) return;
  auto& touched = chunk_lists_[chunk_id];
  for (const auto& entity : entities) {
    ChunkList& list = entity_chunks_[entity.text];
    list.push_back(chunk_id);
    touched.push_back(&list);
  }
  if (entities.size() < 2) return;
  // With two or more entities every one of them takes part in a pair, so each
  // gets its entry; looking each up once saves a hash lookup per pair.
  std::vector<std::unordered_set<std::string>*> sets;
  sets.reserve(entities.size());
  for (const auto& entity : entities) sets.push_back(&related_entities_[entity.text]);
  for (std::size_t i = 0; i < entities.size(); ++i) {
    for (std::size_t j = i + 1; j < entities.size(); ++j) {
      sets[i]->insert(entities[j].text);
      sets[j]->insert(entities[i].text);
    }
  }
}

std::vector<uint64_t> KnowledgeGraph::getChunksForEntity(const std::string& text) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = entity_chunks_.find(text);
  if (it == entity_chunks_.end()) return {};
  return it->second;
}

std::unordered_set<std::string> KnowledgeGraph::getRelatedEntities(const std::string& text,
                                                                   int32_t max_depth) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::unordered_set<std::string> visited;
  if (max_depth <= 0) return visited;
  visited.insert(text);
  // Breadth first, so every entity is marked at its shortest distance and the
  // depth limit is exact.
  std::deque<std::pair<const std::string*, int32_t>> queue;
  queue.emplace_back(&text, 0);
  while (!queue.empty()) {
    const auto [name, depth] = queue.front();
    queue.pop_front();
    if (depth >= max_depth) continue;
    const auto it = related_entities_.find(*name);
    if (it == related_entities_.end()) continue;
    for (const auto& neighbour : it->second) {
      if (visited.insert(neighbour).second) queue.emplace_back(&neighbour, depth + 1);
    }
  }
  visited.erase(text);
  return visited;
}

bool KnowledgeGraph::removeChunk(uint64_t chunk_id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto it = chunk_lists_.find(chunk_id);
  if (it == chunk_lists_.end()) return true;
  // An entity recorded several times for the chunk is listed several times;
  // one pass over its list removes every copy.
  auto& lists = it->second;
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (ChunkList* list : lists) {
    list->erase(std::remove(list->begin(), list->end(), chunk_id), list->end());
  }
  chunk_lists_.erase(it);
  return true;
}

void KnowledgeGraph::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  chunk_lists_.clear();
  entity_chunks_.clear();
  related_entities_.clear();
}

bool KnowledgeGraph::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return false;
  const ReplaceResult result = FileReplacer::replace(path_, [&](FileWriter& out) {
    out.write(MAGIC, sizeof MAGIC);
    out.writeValue(VERSION);
    out.writeValue(checkedU32(entity_chunks_.size()));
    for (const auto& entry : entity_chunks_) {
      writeText(out, entry.first);
      out.writeValue(checkedU32(entry.second.size()));
      // An emptied list has no buffer, and FileWriter must not see a null
      // pointer even for zero bytes.
      if (!entry.second.empty()) {
        out.write(entry.second.data(), entry.second.size() * sizeof(uint64_t));
      }
    }
    out.writeValue(checkedU32(related_entities_.size()));
    for (const auto& entry : related_entities_) {
      writeText(out, entry.first);
      out.writeValue(checkedU32(entry.second.size()));
      for (const auto& neighbour : entry.second) writeText(out, neighbour);
    }
  });
  return result == ReplaceResult::kOk;
}

bool KnowledgeGraph::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;
  FileReader in(path_);
  if (!in.isOpen()) return true;

  char magic[sizeof MAGIC];
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, MAGIC, sizeof magic) != 0) {
    return false;
  }

  // Everything is read into fresh maps first, so a damaged file leaves the
  // graph exactly as it was.
  ChunkMap entity_chunks;
  RelationMap related_entities;
  const auto corrupt = [&] {
    logError(kComponent, "Corrupt file %s", path_.c_str());
    return false;
  };

  uint32_t version = 0;
  uint32_t entity_count = 0;
  if (!in.readValue(version) || !in.readValue(entity_count)) return corrupt();
  std::string text;
  ChunkList ids;
  for (uint32_t i = 0; i < entity_count; ++i) {
    if (!readText(in, text) || !readChunkList(in, ids)) return corrupt();
    // A later record with the same text replaces the earlier one.
    entity_chunks[text] = std::move(ids);
    ids.clear();
  }

  uint32_t relation_count = 0;
  if (!in.readValue(relation_count)) return corrupt();
  std::string neighbour;
  for (uint32_t i = 0; i < relation_count; ++i) {
    uint32_t neighbour_count = 0;
    if (!readText(in, text) || !in.readValue(neighbour_count)) return corrupt();
    // Each neighbour takes at least its 4-byte length.
    if (neighbour_count > in.remaining() / sizeof(uint32_t)) return corrupt();
    if (neighbour_count == 0) continue;
    auto& set = related_entities[text];
    for (uint32_t k = 0; k < neighbour_count; ++k) {
      if (!readText(in, neighbour)) return corrupt();
      set.insert(neighbour);
    }
  }

  ChunkIndex chunk_lists;
  buildChunkIndex(entity_chunks, chunk_lists);
  // Swapping keeps the map nodes, so the index's list pointers stay valid.
  entity_chunks_.swap(entity_chunks);
  related_entities_.swap(related_entities);
  chunk_lists_.swap(chunk_lists);
  logInfo(kComponent, "Loaded %u entities", entity_count);
  return true;
}

void KnowledgeGraph::buildChunkIndex(ChunkMap& entity_chunks, ChunkIndex& index) {
  for (auto& entry : entity_chunks) {
    ChunkList& list = entry.second;
    for (const uint64_t id : list) {
      auto& lists = index[id];
      // Copies of one id within one list need a single pointer.
      if (lists.empty() || lists.back() != &list) lists.push_back(&list);
    }
  }
}

}  // namespace tessark
