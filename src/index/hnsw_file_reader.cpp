/*
 * Decodes the index file front to back through one forward-moving reader: readHeader() first, then
 * readNode() for each index in turn, then finish(). The parameters kept by readHeader() bound
 * every later check, so the node calls mean nothing before it has succeeded. Each count or index
 * is compared with its limit before it sizes a read or is accepted as a link. A failed check
 * records its details in the shared fault and returns false, after which the caller must stop,
 * since the stream stands partway through a record.
 */
#include "index/hnsw_file_reader.h"

#include <cstring>

#include "util/binary_io.h"

namespace tessark {

namespace {

// Id (8), level (4) and deleted flag (1), packed without padding.
constexpr uint64_t kHeadBytes = 8 + 4 + 1;
// A node without neighbours: its head, its row and one count word.
constexpr uint64_t kMinRecordBytes = kHeadBytes + kEmbeddingBytes + 4;

}  // namespace

HnswFileReader::HnswFileReader(const std::string& path) : in_(path) {}

// Returns false so that a check can record and leave in one statement; found, expected, needed and
// layer are set by the caller beforehand.
bool HnswFileReader::fail(FileFault::Kind kind, const char* what, uint64_t record) {
  fault_.kind = kind;
  fault_.bytes = in_.size();
  fault_.what = what;
  fault_.record = record;
  return false;
}

bool HnswFileReader::readHeader() {
  char magic[sizeof HNSWIndex::kMagic];
  if (!in_.read(magic, sizeof magic) || std::memcmp(magic, HNSWIndex::kMagic, sizeof magic)) {
    return fail(FileFault::Kind::kBadMagic, nullptr);
  }
  unsigned char header[HNSWIndex::kHeaderBytes - sizeof magic];
  if (!in_.read(header, sizeof header)) return fail(FileFault::Kind::kShortHeader, nullptr);
  version_ = loadLE<uint32_t>(header);
  if (version_ != HNSWIndex::kVersion) {
    fault_.found = version_;
    fault_.expected = HNSWIndex::kVersion;
    return fail(FileFault::Kind::kBadVersion, nullptr);
  }
  params_ = HNSWIndex::FileParameters::read(header + 4);
  if (const char* problem = params_.problem()) return fail(FileFault::Kind::kCorrupt, problem);
  // Checked before anything is allocated for the nodes.
  if (params_.count > in_.remaining() / kMinRecordBytes) {
    // Widened to 64 bits before multiplying, as a large count would wrap in 32.
    fault_.needed = HNSWIndex::kHeaderBytes + uint64_t{params_.count} * kMinRecordBytes;
    return fail(FileFault::Kind::kCutShort, "the node count");
  }
  return true;
}

// The caller's room must be the layer's budget plus one word, because the count is checked against
// the budget before any index is written.
bool HnswFileReader::readList(uint32_t i, int32_t layer, uint32_t* list) {
  const auto cut = [&] { return fail(FileFault::Kind::kCutShort, nullptr, i); };
  uint32_t n = 0;
  if (!in_.readValue(n)) return cut();
  const auto budget = static_cast<uint32_t>(layer == 0 ? params_.max_m0 : params_.m);
  fault_.layer = static_cast<uint32_t>(layer);
  if (n > budget) {
    fault_.found = n;
    fault_.expected = budget;
    return fail(FileFault::Kind::kCorrupt, "neighbour count above its layer's budget", i);
  }
  if (std::size_t{n} * sizeof(uint32_t) > in_.remaining() ||
      !in_.read(list + 1, std::size_t{n} * sizeof(uint32_t))) {
    return cut();
  }
  for (uint32_t j = 1; j <= n; ++j) {
    if (list[j] >= params_.count) {
      fault_.found = list[j];
      return fail(FileFault::Kind::kCorrupt, "neighbour out of range", i);
    }
  }
  // Stored last, so a list that fails a check never gets its count from here.
  list[0] = n;
  return true;
}

bool HnswFileReader::readNode(uint32_t i, Node& node, float* row, uint32_t* list0,
                              std::vector<uint32_t>& upper, std::vector<uint32_t>& rooms) {
  const auto cut = [&] { return fail(FileFault::Kind::kCutShort, nullptr, i); };
  unsigned char head[kHeadBytes];
  if (!in_.read(head, sizeof head)) return cut();
  node.id = loadLE<uint64_t>(head);
  node.level = loadLE<int32_t>(head + 8);
  node.deleted = head[12] != 0;
  if (node.level < 0 || node.level > HNSWIndex::kMaxLevel) {
    // Sign-extended: a level of -1 is kept as 64 one bits.
    fault_.found = static_cast<uint64_t>(static_cast<int64_t>(node.level));
    return fail(FileFault::Kind::kCorrupt, "level out of range", i);
  }
  if (!in_.read(row, kEmbeddingBytes)) return cut();
  // Each further layer needs at least its count word in the file.
  if (static_cast<uint64_t>(node.level) * 4 > in_.remaining()) return cut();
  if (!readList(i, 0, list0)) return false;
  upper.clear();
  rooms.clear();
  // Upper lists are read into room for exactly what they hold: memory in
  // proportion to the file, whatever M and the levels say.
  const auto most = static_cast<std::size_t>(params_.m) + 1;
  for (int32_t layer = 1; layer <= node.level; ++layer) {
    const std::size_t at = upper.size();
    upper.resize(at + most);
    if (!readList(i, layer, upper.data() + at)) return false;
    rooms.push_back(upper[at]);
    // Trims the unused room: with m = 16, a list of 3 grows the vector by 17 words and keeps 4.
    upper.resize(at + 1 + upper[at]);
  }
  return true;
}

bool HnswFileReader::finish(int32_t entry_level) {
  if (in_.remaining() != 0) {
    fault_.found = in_.remaining();
    return fail(FileFault::Kind::kTrailingBytes, nullptr);
  }
  // An empty graph has no entry node, so its level is not compared.
  if (params_.count > 0 && entry_level != params_.max_level) {
    fault_.found = static_cast<uint64_t>(static_cast<int64_t>(entry_level));
    return fail(FileFault::Kind::kCorrupt, "entry level");
  }
  return true;
}

}  // namespace tessark
