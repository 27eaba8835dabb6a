#include "objects/relation_index.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "util/binary_io.h"
#include "util/component_file.h"
#include "util/counted_file.h"
#include "util/file_reader.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "RelationIndex";

// The key under which a name is stored and looked up: what survives the
// NUL-terminated 64-byte field of the file, so a reload changes nothing.
std::size_t keyLength(const char* name, std::size_t size) {
  const std::size_t limit = std::min(size, RelationIndex::kMaxNameBytes);
  const void* nul = std::memchr(name, '\0', limit);
  return nul == nullptr ? limit : static_cast<std::size_t>(static_cast<const char*>(nul) - name);
}

std::string relationKey(const std::string& name) {
  return name.substr(0, keyLength(name.data(), name.size()));
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Growing ahead of time lets the three appends of one edge follow without
// any of them being able to throw, so a failed allocation never leaves an
// edge in one map and not in the others.
template <typename T>
void reserveOneMore(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(4, list.size() * 2));
}

template <typename Lists>
const std::vector<uint64_t>* findList(const std::unordered_map<std::string, Lists>& by_name,
                                      const std::string& name, uint64_t id) {
  const auto named = by_name.find(name);
  if (named == by_name.end()) return nullptr;
  const auto list = named->second.find(id);
  return list == named->second.end() ? nullptr : &list->second;
}

// Removes every occurrence of `id` from the list keyed `key`, if there is one.
void eraseFromList(std::unordered_map<uint64_t, std::vector<uint64_t>>& lists, uint64_t key,
                   uint64_t id) {
  const auto it = lists.find(key);
  if (it == lists.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

}  // namespace

RelationIndex::Maps::Named RelationIndex::Maps::named(const std::string& name) {
  return Named{&edges_by_name[name], &forward[name], &reverse[name]};
}

void RelationIndex::Maps::append(const Named& lists, uint64_t from_id, uint64_t to_id) {
  EdgeList& edges = *lists.edges;
  std::vector<uint64_t>& targets = (*lists.forward)[from_id];
  std::vector<uint64_t>& sources = (*lists.reverse)[to_id];
  reserveOneMore(edges);
  reserveOneMore(targets);
  reserveOneMore(sources);
  edges.emplace_back(from_id, to_id);
  targets.push_back(to_id);
  sources.push_back(from_id);
}

bool RelationIndex::addRelation(const std::string& name, uint64_t from_id, uint64_t to_id) {
  const std::string key = relationKey(name);
  std::unique_lock<std::shared_mutex> lock(mu_);
  // An edge sits in both its source's and its target's list or in neither, so
  // scanning the shorter one answers; a hub with many edges then does not make
  // every add to it cost a scan of all of them.
  const std::vector<uint64_t>* targets = findList(maps_.forward, key, from_id);
  const std::vector<uint64_t>* sources = findList(maps_.reverse, key, to_id);
  if (targets != nullptr && sources != nullptr) {
    const bool present =
        sources->size() < targets->size() ? contains(*sources, from_id) : contains(*targets, to_id);
    if (present) return false;
  }
  maps_.append(key, from_id, to_id);
  return true;
}

bool RelationIndex::removeRelation(const std::string& name, uint64_t from_id, uint64_t to_id) {
  const std::string key = relationKey(name);
  std::unique_lock<std::shared_mutex> lock(mu_);
  const auto edges = maps_.edges_by_name.find(key);
  if (edges == maps_.edges_by_name.end()) return false;
  EdgeList& list = edges->second;
  const auto kept = std::remove(list.begin(), list.end(), std::make_pair(from_id, to_id));
  if (kept == list.end()) return false;
  list.erase(kept, list.end());
  // Erasing never allocates, so the three maps cannot be left disagreeing.
  eraseFromList(maps_.forward.at(key), from_id, to_id);
  eraseFromList(maps_.reverse.at(key), to_id, from_id);
  return true;
}

std::vector<uint64_t> RelationIndex::getTargets(const std::string& name, uint64_t from_id) const {
  const std::string key = relationKey(name);
  std::shared_lock<std::shared_mutex> lock(mu_);
  const std::vector<uint64_t>* targets = findList(maps_.forward, key, from_id);
  return targets == nullptr ? std::vector<uint64_t>{} : *targets;
}

std::vector<uint64_t> RelationIndex::getSources(const std::string& name, uint64_t to_id) const {
  const std::string key = relationKey(name);
  std::shared_lock<std::shared_mutex> lock(mu_);
  const std::vector<uint64_t>* sources = findList(maps_.reverse, key, to_id);
  return sources == nullptr ? std::vector<uint64_t>{} : *sources;
}

std::vector<RelationEdge> RelationIndex::removeObject(uint64_t id) {
  std::vector<RelationEdge> removed;
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [name, forward] : maps_.forward) {
    IdLists& reverse = maps_.reverse.at(name);
    const auto out = forward.find(id);
    const auto in = reverse.find(id);
    const bool has_out = out != forward.end() && !out->second.empty();
    const bool has_in = in != reverse.end() && !in->second.empty();
    if (has_out || has_in) {
      EdgeList& edges = maps_.edges_by_name.at(name);
      RelationEdge edge{};
      std::memcpy(edge.relation_name, name.data(), name.size());
      for (const auto& [from_id, to_id] : edges) {
        if (from_id != id && to_id != id) continue;
        edge.from_id = from_id;
        edge.to_id = to_id;
        removed.push_back(edge);
      }
      edges.erase(std::remove_if(edges.begin(), edges.end(),
                                 [id](const std::pair<uint64_t, uint64_t>& e) {
                                   return e.first == id || e.second == id;
                                 }),
                  edges.end());
      // Only the lists of id's own neighbours can hold id. Each neighbour is
      // visited once, even when a loaded file repeats an edge many times.
      std::unordered_set<uint64_t> visited;
      if (has_out) {
        for (uint64_t target : out->second) {
          if (target != id && visited.insert(target).second) eraseFromList(reverse, target, id);
        }
      }
      visited.clear();
      if (has_in) {
        for (uint64_t source : in->second) {
          if (source != id && visited.insert(source).second) eraseFromList(forward, source, id);
        }
      }
    }
    if (out != forward.end()) forward.erase(out);
    if (in != reverse.end()) reverse.erase(in);
  }
  return removed;
}

void RelationIndex::forEachEdge(const std::function<void(const RelationEdge&)>& callback) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  forEachEdgeLocked(callback);
}

void RelationIndex::forEachEdgeLocked(
    const std::function<void(const RelationEdge&)>& callback) const {
  for (const auto& [name, edges] : maps_.edges_by_name) {
    // Stored names are already cut to kMaxNameBytes, so the NUL always fits.
    RelationEdge edge{};
    std::memcpy(edge.relation_name, name.data(), name.size());
    for (const auto& [from_id, to_id] : edges) {
      edge.from_id = from_id;
      edge.to_id = to_id;
      callback(edge);
    }
  }
}

std::vector<RelationEdge> RelationIndex::edgesNamed(const std::string& name) const {
  const std::string key = relationKey(name);
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto named = maps_.edges_by_name.find(key);
  if (named == maps_.edges_by_name.end()) return {};
  std::vector<RelationEdge> edges;
  edges.reserve(named->second.size());
  RelationEdge edge{};
  std::memcpy(edge.relation_name, key.data(), key.size());
  for (const auto& [from_id, to_id] : named->second) {
    edge.from_id = from_id;
    edge.to_id = to_id;
    edges.push_back(edge);
  }
  return edges;
}

std::size_t RelationIndex::edgeCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return edgeCountLocked();
}

std::size_t RelationIndex::edgeCountLocked() const {
  std::size_t count = 0;
  for (const auto& named : maps_.edges_by_name) count += named.second.size();
  return count;
}

void RelationIndex::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  maps_.edges_by_name.clear();
  maps_.forward.clear();
  maps_.reverse.clear();
}

const CountedFileFormat RelationIndex::kFileFormat = [] {
  CountedFileFormat format{kComponent, kMagic, kVersion, false};
  format.version_line_names_path = true;
  format.magic_before_length = true;
  format.version_before_length = true;
  format.count_bytes = 4;
  format.has_crc = false;
  return format;
}();

FileFault RelationIndex::readFile(CountedFileReader& in,
                                  const std::function<void(const RelationEdge&)>& fn) {
  RelationEdge edge;
  while (in.read(&edge, 1) == 1) fn(edge);
  return in.finish();
}

bool RelationIndex::load(const std::string& path) {
  CountedFileReader in(path, kFileFormat, sizeof(RelationEdge), false);
  const HeaderResult header = in.readHeader();
  if (header == HeaderResult::kMissing) return true;
  if (header == HeaderResult::kRefused) {
    // The one refusal said aloud: the file may be whole, only not ours to
    // read, and the handle keeps it aside rather than save over it.
    if (in.headerFault().kind == FileFault::Kind::kBadVersion) {
      logHeaderFault(kFileFormat, path, in.headerFault());
    }
    return false;
  }

  // The count is never trusted for an allocation: each edge is read before it
  // is stored, and a read stops at the end of the file, so the loop ends after
  // at most file size / 88 edges whatever the count claims.
  Maps loaded;
  // Files hold few names, mostly in runs: the name's maps are looked up only
  // when it changes.
  std::string name;
  Maps::Named lists{};
  const FileFault fault = readFile(in, [&](const RelationEdge& edge) {
    const std::size_t length = keyLength(edge.relation_name, sizeof edge.relation_name);
    if (lists.edges == nullptr || name.compare(0, name.size(), edge.relation_name, length) != 0) {
      name.assign(edge.relation_name, length);
      lists = loaded.named(name);
    }
    Maps::append(lists, edge.from_id, edge.to_id);
  });
  const bool complete = !fault;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    std::swap(maps_, loaded);
  }
  // The previous maps are freed here, after the lock is released.
  return complete;
}

bool RelationIndex::save(const std::string& path) const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  const std::size_t count = edgeCountLocked();
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("RelationIndex: more edges than the file's 32-bit count holds");
  }
  return saveComponentFile(path, SaveLines{}, [&](FileWriter& out) {
    out.write(kMagic, sizeof kMagic);
    out.writeValue(kVersion);
    out.writeValue(static_cast<uint32_t>(count));
    forEachEdgeLocked([&out](const RelationEdge& edge) { out.write(&edge, sizeof edge); });
  });
}

}  // namespace tessark
