/*
 * Walks the file front to back in one pass, handing over each record as soon as it is whole. The
 * helpers refuse a length larger than what is left, and their false becomes a fault built by
 * faultOf. Records already delivered are not withdrawn when a later one fails, so callers must
 * check the returned fault.
 */
#include "kg/classic_kg_file.h"

#include <cstring>

#include "kg/knowledge_graph.h"
#include "util/file_reader.h"

namespace tessark {

namespace {

bool readText(FileReader& in, std::string& out) {
  uint32_t length = 0;
  if (!in.readValue(length) || length > in.remaining()) return false;
  return in.readString(out, length);
}

bool readChunkList(FileReader& in, std::vector<uint64_t>& out) {
  uint32_t count = 0;
  // Dividing the bytes left avoids overflow in count * 8: with 20 bytes left, a count of 2 passes
  // and 3 fails.
  if (!in.readValue(count) || count > in.remaining() / sizeof(uint64_t)) return false;
  out.resize(count);
  // The host is little-endian (binary_io.h), so the ids load as one block.
  return count == 0 || in.read(out.data(), count * sizeof(uint64_t));
}

FileFault faultOf(const FileReader& in, FileFault::Kind kind, const char* what = nullptr,
                  uint64_t record = 0) {
  FileFault f;
  f.kind = kind;
  f.bytes = in.size();
  f.what = what;
  f.record = record;
  return f;
}

}  // namespace

FileFault ClassicKgFile::read(const std::string& path, const Visitor& visit, Summary& summary) {
  using Kind = FileFault::Kind;
  FileReader in(path);
  if (!in.isOpen()) {
    // The returned fault is the same as for a sound file; only this flag tells them apart.
    summary.missing = true;
    return {};
  }
  char magic[sizeof KnowledgeGraph::kMagic];
  // A file shorter than the magic also ends here.
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, KnowledgeGraph::kMagic, sizeof magic)) {
    return faultOf(in, Kind::kBadMagic);
  }
  if (!in.readValue(summary.version)) return faultOf(in, Kind::kShortHeader);
  if (summary.version != KnowledgeGraph::kVersion) {
    FileFault f = faultOf(in, Kind::kBadVersion);
    f.found = summary.version;
    f.expected = KnowledgeGraph::kVersion;
    return f;
  }
  if (!in.readValue(summary.entities)) return faultOf(in, Kind::kCutShort, "the entity count");
  std::string text;
  std::vector<uint64_t> ids;
  // The count is only a claim; an inflated one ends at the first record that cannot be read.
  for (uint32_t i = 0; i < summary.entities; ++i) {
    if (!readText(in, text) || !readChunkList(in, ids)) {
      return faultOf(in, Kind::kCutShort, "the entity lists", i);
    }
    visit.entity(text, ids);
  }
  if (!in.readValue(summary.relations)) return faultOf(in, Kind::kCutShort, "the relation count");
  std::vector<std::string> neighbours;
  for (uint32_t i = 0; i < summary.relations; ++i) {
    uint32_t count = 0;
    const auto cut = [&] { return faultOf(in, Kind::kCutShort, "the entity relations", i); };
    if (!readText(in, text) || !in.readValue(count)) return cut();
    // Each neighbour takes at least its 4-byte length.
    if (count > in.remaining() / sizeof(uint32_t)) return cut();
    // Strings left from the previous relation, possibly moved from, are overwritten below.
    neighbours.resize(count);
    for (std::string& neighbour : neighbours) {
      if (!readText(in, neighbour)) return cut();
    }
    visit.relation(text, neighbours);
  }
  if (in.remaining() != 0) {
    FileFault f = faultOf(in, Kind::kTrailingBytes);
    f.found = in.remaining();
    return f;
  }
  return {};
}

}  // namespace tessark
