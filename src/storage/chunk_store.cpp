#include "tessark/chunk_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "api/log.h"
#include "storage/crc32.h"
#include "storage/file_reader.h"
#include "storage/file_replace.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "ChunkStore";

int64_t wallClockMillis() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

}  // namespace

ChunkStore::ChunkStore() = default;

ChunkStore::ChunkStore(std::string path) : path_(std::move(path)) {}

bool ChunkStore::open() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) return true;

  FileReader in(path_);
  if (!in.isOpen()) {
    logInfo(kComponent, "No existing file at %s, starting empty", path_.c_str());
    return true;
  }
  if (in.size() < kHeaderBytes) {
    logError(kComponent, "Truncated header in %s", path_.c_str());
    return false;
  }
  char magic[8];
  uint32_t version = 0;
  uint64_t count = 0;
  in.read(magic, sizeof magic);
  if (std::memcmp(magic, MAGIC, sizeof magic) != 0) {
    logError(kComponent, "Invalid magic in %s", path_.c_str());
    return false;
  }
  in.readValue(version);
  if (version != VERSION) {
    logError(kComponent, "Unsupported version %u", version);
    return false;
  }
  in.readValue(count);

  chunks_.clear();
  // Reserve only for the records the file can actually hold, never for the
  // count it claims.
  chunks_.reserve(static_cast<std::size_t>(
      std::min<uint64_t>(count, in.remaining() / sizeof(ChunkNode))));
  uint64_t max_id = 0;
  auto finishIds = [&] { next_id_ = chunks_.empty() ? 1 : max_id + 1; };
  uint32_t crc = 0;
  ChunkNode node;
  for (uint64_t i = 0; i < count; ++i) {
    std::memset(&node, 0, sizeof node);
    if (!in.read(&node, sizeof node)) {
      logError(kComponent, "Failed reading chunk %llu", static_cast<unsigned long long>(i));
      finishIds();
      return false;
    }
    crc = crc32Update(crc, &node, sizeof node);
    chunks_[node.id] = node;
    max_id = std::max(max_id, node.id);
  }
  uint32_t stored_crc = 0;
  if (!in.readValue(stored_crc)) {
    logError(kComponent, "Missing CRC32 in %s", path_.c_str());
    finishIds();
    return false;
  }
  if (stored_crc != crc) {
    logError(kComponent, "CRC32 mismatch (stored=%u, computed=%u)", stored_crc, crc);
  }
  finishIds();
  logInfo(kComponent, "Loaded %zu chunks from %s", chunks_.size(), path_.c_str());
  return true;
}

bool ChunkStore::save() const {
  std::lock_guard<std::mutex> save_lock(save_mu_);
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (path_.empty()) {
    logError(kComponent, "No file path set");
    return false;
  }
  const uint64_t count = chunks_.size();
  const ReplaceResult result = FileReplacer::replace(path_, [&](FileWriter& out) {
    out.write(MAGIC, sizeof MAGIC);
    out.writeValue(VERSION);
    out.writeValue(count);
    uint32_t crc = 0;
    for (const auto& entry : chunks_) {
      out.write(&entry.second, sizeof(ChunkNode));
      crc = crc32Update(crc, &entry.second, sizeof(ChunkNode));
    }
    out.writeValue(crc);
  });
  if (result == ReplaceResult::kCannotCreate) {
    logError(kComponent, "Cannot open %s for writing", path_.c_str());
    return false;
  }
  logInfo(kComponent, "Saved %zu chunks to %s", static_cast<std::size_t>(count), path_.c_str());
  return result == ReplaceResult::kOk;
}

uint64_t ChunkStore::put(const ChunkNode& node) {
  const int64_t now = wallClockMillis();
  std::unique_lock<std::shared_mutex> lock(mu_);
  // A damaged file can carry the largest id there is; handing out 0 next
  // would overwrite chunks, so refuse instead.
  if (next_id_ == 0) throw std::overflow_error("chunk ids exhausted");
  const uint64_t id = next_id_;
  ChunkNode& stored = chunks_[id];
  stored = node;
  stored.id = id;
  stored.insert_timestamp = now;
  ++next_id_;
  return id;
}

bool ChunkStore::get(uint64_t id, ChunkNode& out) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  const auto it = chunks_.find(id);
  if (it == chunks_.end()) return false;
  out = it->second;
  return true;
}

bool ChunkStore::remove(uint64_t id) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  return chunks_.erase(id) > 0;
}

std::size_t ChunkStore::size() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return chunks_.size();
}

void ChunkStore::forEach(const std::function<void(const ChunkNode&)>& fn) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  for (const auto& entry : chunks_) fn(entry.second);
}

std::vector<uint64_t> ChunkStore::getAllIds() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<uint64_t> ids;
  ids.reserve(chunks_.size());
  for (const auto& entry : chunks_) ids.push_back(entry.first);
  return ids;
}

bool ChunkStore::clear() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  chunks_.clear();
  next_id_ = 1;
  return true;
}

uint32_t ChunkStore::computeCRC32(const void* data, std::size_t length) const {
  return crc32(data, length);
}

}  // namespace tessark
