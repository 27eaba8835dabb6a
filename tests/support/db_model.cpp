/*
 * Drives a database and a plain in-memory model with the same random operations, so that the two
 * can be compared. DbWorkload::next picks an operation from the model's current state,
 * applyToModel and applyToDb carry it out on each side, and readDb turns the database back into a
 * model for differenceFrom. Operations must reach both sides in the same order, because the model
 * numbers its chunks itself. Apart from that, fileDisagreement reads a saved directory and checks
 * that the chunk records and the indexes name the same chunk ids.
 */
#include "support/db_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "api/database.h"
#include "storage/chunk_files.h"
#include "support/test_util.h"

namespace tessark::testing {

namespace {

// Draws normally distributed components and divides them by their length. The same seed gives the
// same vector under one standard library; another may implement the distribution differently.
std::vector<float> seededUnitVector(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(kEmbeddingDim);
  double norm = 0;
  for (float& x : v) {
    x = normal(rng);
    // Sums the squares in double, so rounding over the many components stays small; the root is
    // taken only when dividing.
    norm += double{x} * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// Removes the edges that start at the id and those that end at it. Lists that become empty are
// erased, because readDb records a source only when it has targets, and an empty list here would
// count as a difference.
void dropEdgesOf(DbModel& model, uint64_t id) {
  model.links.erase(id);
  for (auto it = model.links.begin(); it != model.links.end();) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    it = list.empty() ? model.links.erase(it) : std::next(it);
  }
}

// Copies a value from any offset, aligned or not, and gives false without touching the output if
// it would run past the end. Subtracting from the size keeps the check right for offsets near the
// top of the range, where offset + sizeof out could wrap.
template <typename T>
bool readAt(const std::string& bytes, std::size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof out) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof out);
  return true;
}

// Chunk ids named by each file; a file that is missing names none, one that
// cannot be parsed gives an error text.
bool chunkStoreIds(const std::string& bytes, std::set<uint64_t>& ids) {
  uint64_t count = 0;
  // The count follows 8 bytes of magic and 4 of version. If it cannot be read, only a file without
  // any bytes passes.
  if (!readAt(bytes, 12, count)) return bytes.empty();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    if (!readAt(bytes, 20 + i * sizeof(ChunkNode), id)) return false;
    ids.insert(id);
  }
  return true;
}

// Same header as the chunk store, but entries are 16 bytes long and begin with the chunk id.
bool pageIndexIds(const std::string& bytes, std::set<uint64_t>& ids) {
  uint64_t count = 0;
  if (!readAt(bytes, 12, count)) return bytes.empty();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    if (!readAt(bytes, 20 + i * 16, id)) return false;
    ids.insert(id);
  }
  return true;
}

// Nodes vary in length, so they have to be walked from the first one at byte 36. Each has 13 bytes
// of id, level and deleted mark, then the embedding, then for layers 0 to level a count and that
// many 4-byte values. A node of level 2 thus carries three lists.
bool vectorIndexIds(const std::string& bytes, std::set<uint64_t>& ids) {
  uint32_t count = 0;
  if (!readAt(bytes, 24, count)) return bytes.empty();
  std::size_t at = 36;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t id = 0;
    int32_t level = 0;
    uint8_t deleted = 0;
    if (!readAt(bytes, at, id) || !readAt(bytes, at + 8, level) ||
        !readAt(bytes, at + 12, deleted)) {
      return false;
    }
    at += 13 + kEmbeddingDim * sizeof(float);
    for (int32_t layer = 0; layer <= level; ++layer) {
      uint32_t n = 0;
      if (!readAt(bytes, at, n)) return false;
      at += 4 + std::size_t{n} * 4;
    }
    // A deleted node still takes up its bytes and is walked like the others; only its id is left
    // out.
    if (deleted == 0) ids.insert(id);
  }
  return true;
}

// The entity count has 4 bytes here, so entries start at 16. Each is a length with that many
// bytes, then a count with that many 8-byte ids. An id named by several entities ends up in the
// set once.
bool graphIds(const std::string& bytes, std::set<uint64_t>& ids) {
  uint32_t entities = 0;
  if (!readAt(bytes, 12, entities)) return bytes.empty();
  std::size_t at = 16;
  for (uint32_t i = 0; i < entities; ++i) {
    uint32_t length = 0;
    uint32_t count = 0;
    if (!readAt(bytes, at, length)) return false;
    at += 4 + length;
    if (!readAt(bytes, at, count)) return false;
    at += 4;
    for (uint32_t k = 0; k < count; ++k, at += 8) {
      uint64_t id = 0;
      if (!readAt(bytes, at, id)) return false;
      ids.insert(id);
    }
  }
  return true;
}

std::string describe(const std::set<uint64_t>& ids) {
  std::ostringstream out;
  out << ids.size() << " {";
  for (uint64_t id : ids) out << ' ' << id;
  out << " }";
  return out.str();
}

}  // namespace

// Returns an empty text when chunks, objects and relations agree. The size check catches chunks
// found only in the other model, since the loop walks just this one and stops at its first
// difference. Tombstones and the next chunk id are not compared.
std::string DbModel::differenceFrom(const DbModel& o) const {
  std::ostringstream out;
  if (chunks.size() != o.chunks.size()) {
    out << "chunks " << chunks.size() << " vs " << o.chunks.size() << "; ";
  }
  for (const auto& [id, chunk] : chunks) {
    const auto it = o.chunks.find(id);
    if (it == o.chunks.end()) {
      out << "chunk " << id << " only here; ";
      break;
    }
    if (!(it->second == chunk)) {
      out << "chunk " << id << " differs; ";
      break;
    }
  }
  if (objects != o.objects)
    out << "objects " << objects.size() << " vs " << o.objects.size() << "; ";
  if (links != o.links) out << "relations differ; ";
  return out.str();
}

// Chooses an operation but leaves the model as it is; the caller applies it. A save comes up in
// save_weight of 100 cases, so 0 turns saves off.
DbOp DbWorkload::next(const DbModel& model, int save_weight) {
  DbOp op{};
  // Goes into chunk texts and object values, so two inserts differ and putting an object again
  // changes its value.
  ++serial_;
  const uint64_t roll = below(100);
  const auto chunkIds = [&] {
    std::vector<uint64_t> ids;
    for (const auto& entry : model.chunks) ids.push_back(entry.first);
    return ids;
  };
  if (roll < static_cast<uint64_t>(save_weight)) {
    op.kind = DbOp::kSave;
    return op;
  }
  // The remaining rolls are spread over the other kinds; a large store leans
  // towards removals so that it stays small enough to save quickly.
  const uint64_t kind = below(100);
  const bool crowded = model.chunks.size() > 60;
  // Normally 40 in 100 are inserts and 20 are removals. Above 60 chunks the insert limit drops to
  // 20 while the next limit stays at 60, so the shares become 20 and 40. The other kinds keep 18,
  // 8 and 14.
  if (kind < (crowded ? 20u : 40u)) {
    op.kind = DbOp::kInsert;
    op.chunk.doc = static_cast<uint32_t>(1 + below(5));
    op.chunk.page = static_cast<uint32_t>(below(20));
    op.chunk.text = "Report " + std::to_string(serial_) + " by Alice Carter about Paris harbour";
    op.chunk.embedding = seededUnitVector(serial_ * 7919 + rng_());
  } else if (kind < 60) {
    op.kind = DbOp::kRemoveChunk;
    const std::vector<uint64_t> ids = chunkIds();
    // Now and then an id that is not there.
    op.a = ids.empty() || below(10) == 0 ? model.next_chunk + 5 : ids[below(ids.size())];
  } else if (kind < 78) {
    op.kind = DbOp::kPutObject;
    op.a = 1 + below(kObjectIds);
    op.b = serial_;
  } else if (kind < 86) {
    op.kind = DbOp::kRemoveObject;
    op.a = 1 + below(kObjectIds);
  } else {
    // An edge starts at a live object and ends at one or at a chunk: the
    // library refuses ends that name nothing stored.
    std::vector<uint64_t> objects;
    for (const auto& entry : model.objects) objects.push_back(entry.first);
    // Without a live object no edge can start, so the turn goes to creating one.
    if (objects.empty()) {
      op.kind = DbOp::kPutObject;
      op.a = 1 + below(kObjectIds);
      op.b = serial_;
      return op;
    }
    op.kind = DbOp::kRelate;
    op.a = objects[below(objects.size())];
    const std::vector<uint64_t> ids = chunkIds();
    // Half the time, or when there are no chunks, the target is an object, which may be the source
    // itself.
    op.b = ids.empty() || below(2) == 0 ? objects[below(objects.size())] : ids[below(ids.size())];
  }
  return op;
}

void applyToModel(const DbOp& op, DbModel& model) {
  switch (op.kind) {
    case DbOp::kInsert:
      // The model hands out ids in insert order and does not take them from the database, so an
      // insert applied to one side only shifts the ids that follow.
      model.chunks[model.next_chunk++] = op.chunk;
      break;
    case DbOp::kRemoveChunk:
      // Edges that end at the chunk stay, unlike those of a removed object.
      model.chunks.erase(op.a);
      break;
    case DbOp::kPutObject:
      model.objects[op.a] = op.b;
      model.tombstones.erase(op.a);
      break;
    case DbOp::kRemoveObject:
      // An id that was not stored before changes nothing. One already removed goes on to the edge
      // cleanup: links hold bare numbers, so an edge to a chunk with the same number may have been
      // added since, and it is dropped too.
      if (model.objects.count(op.a) == 0 && model.tombstones.count(op.a) == 0) break;
      model.objects.erase(op.a);
      model.tombstones.insert(op.a);
      dropEdgesOf(model, op.a);
      break;
    case DbOp::kRelate: {
      auto& list = model.links[op.a];
      // Adding an edge twice keeps one, in its first position. The order matters, since lists are
      // compared element by element.
      if (std::find(list.begin(), list.end(), op.b) == list.end()) list.push_back(op.b);
      break;
    }
    case DbOp::kSave:
      break;
  }
}

// Returns true when the database answers as the model expects, not merely when the call reports
// success.
bool applyToDb(const DbOp& op, tsrk_db* db) {
  switch (op.kind) {
    case DbOp::kInsert: {
      uint64_t id = 0;
      // The id is not checked here. A wrong one shows up later, because readDb files each chunk
      // under the id it was stored with.
      return tsrk_insert_chunk(db, op.chunk.text.c_str(), op.chunk.embedding.data(), op.chunk.doc,
                               op.chunk.page, &id) == TSRK_OK;
    }
    case DbOp::kRemoveChunk:
      return tsrk_remove_chunk(db, op.a) == TSRK_OK;
    case DbOp::kPutObject: {
      const std::string json =
          "{\"id\":" + std::to_string(op.a) + ",\"v\":" + std::to_string(op.b) + "}";
      uint64_t id = 0;
      return tsrk_object_put(db, "note", json.c_str(), &id) == TSRK_OK && id == op.a;
    }
    case DbOp::kRemoveObject: {
      const tsrk_status status = tsrk_object_remove(db, op.a);
      // The workload picks object ids without looking whether they exist, so not finding one is a
      // normal answer.
      return status == TSRK_OK || status == TSRK_ERR_NOT_FOUND;
    }
    case DbOp::kRelate:
      return tsrk_relation_add(db, DbWorkload::kRelation, op.a, op.b) == TSRK_OK;
    case DbOp::kSave:
      return tsrk_save(db) == TSRK_OK;
  }
  return false;
}

// Rebuilds a model from what the database holds: chunks straight from its store, objects and
// relations through the public calls. Only ids 1 to kObjectIds are asked for, the range the
// workload uses.
DbModel readDb(tsrk_db* db) {
  DbModel model;
  db->chunk_store->forEach([&](const ChunkNode& node) {
    DbModel::Chunk& chunk = model.chunks[node.id];
    // Bounded by the array size, so a text that fills it without a terminator is not read past its
    // end.
    chunk.text.assign(node.text, strnlen(node.text, sizeof node.text));
    chunk.doc = node.doc_id;
    chunk.page = node.page_number;
    chunk.embedding.assign(node.embedding, node.embedding + kEmbeddingDim);
  });
  char json[512];
  for (uint64_t id = 1; id <= DbWorkload::kObjectIds; ++id) {
    if (tsrk_object_get(db, id, json, sizeof json) == TSRK_OK) {
      const std::string text = json;
      const std::string prefix = "{\"_type\":\"note\",\"id\":" + std::to_string(id) + ",\"v\":";
      if (text.compare(0, prefix.size(), prefix) == 0) {
        // Object 3 with value 17 should come back as {"_type":"note","id":3,"v":17}. Behind the
        // prefix, stoull reads 17 and stops at the brace.
        model.objects[id] = std::stoull(text.substr(prefix.size()));
      } else {
        model.objects[id] = UINT64_MAX;  // an answer of another shape never matches
      }
    }
    std::vector<uint64_t> targets(4096);
    // Passes the room for 4096 targets in and receives the number of targets back, to which the
    // vector is then cut.
    int32_t count = static_cast<int32_t>(targets.size());
    if (tsrk_relation_get_targets(db, DbWorkload::kRelation, id, targets.data(), &count) ==
            TSRK_OK &&
        count > 0) {
      targets.resize(static_cast<std::size_t>(count));
      model.links[id] = targets;
    }
  }
  model.reopened();
  return model;
}

// The mapped format's files, through the readers the open uses (which check
// them first): records, live graph nodes and keyword entries.
std::string mappedFileDisagreement(const std::string& dir) {
  std::set<uint64_t> chunks, vectors, keywords, graph;
  ChunkFiles records;
  if (records.open(dir + "/records.bin", dir + "/texts.bin", dir + "/vectors.bin", "test", true) !=
      EnvelopeResult::kOk) {
    return "records.bin unreadable";
  }
  const std::vector<uint64_t> gone = records.goneRecords();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // One bit per record, 64 to a word: record 70 is bit 6 of word 1. A set bit means the record
    // is gone, and its id must not be expected in the indexes.
    if (!((gone[i / 64] >> (i % 64)) & 1)) chunks.insert(records.record(i).id);
  }
  HNSWIndex index;
  if (index.openMapped(dir + "/graph.bin", dir + "/vectors.bin", true) !=
      HNSWIndex::MappedOpen::kOk) {
    return "graph.bin unreadable";
  }
  for (const auto& [id, slot] : index.liveSlots()) vectors.insert(id);
  KeywordIndex words;
  if (words.load(dir + "/keywords.bin", true) != KeywordIndex::LoadResult::kLoaded) {
    return "keywords.bin unreadable";
  }
  for (const auto& place : words.places()) keywords.insert(place.id);
  KnowledgeGraph entities;
  // Only a refusal counts as unreadable here, while the readers above must report full success.
  if (entities.openMapped(dir + "/entities.bin", true) == KnowledgeGraph::MappedOpen::kRefused) {
    return "entities.bin unreadable";
  }
  for (const uint64_t id : entities.chunkIds()) graph.insert(id);
  if (vectors != chunks) {
    return "vector index " + describe(vectors) + " vs chunks " + describe(chunks);
  }
  if (keywords != chunks) {
    return "keyword index " + describe(keywords) + " vs chunks " + describe(chunks);
  }
  if (graph != chunks) return "graph " + describe(graph) + " vs chunks " + describe(chunks);
  return "";
}

// Returns an empty text when the files agree, otherwise the first disagreement. The presence of
// records.bin decides which format is read. A missing index file names no ids, so it is reported
// as a mismatch as soon as there are chunks.
std::string fileDisagreement(const std::string& dir) {
  if (fileExists(dir + "/records.bin")) return mappedFileDisagreement(dir);
  std::set<uint64_t> chunks, pages, vectors, graph;
  if (!chunkStoreIds(readFile(dir + "/chunks.bin"), chunks)) return "chunks.bin unreadable";
  if (!pageIndexIds(readFile(dir + "/page.bin"), pages)) return "page.bin unreadable";
  if (!vectorIndexIds(readFile(dir + "/hnsw.bin"), vectors)) return "hnsw.bin unreadable";
  if (!graphIds(readFile(dir + "/kg.bin"), graph)) return "kg.bin unreadable";
  if (pages != chunks) return "page index " + describe(pages) + " vs chunks " + describe(chunks);
  if (vectors != chunks) {
    return "vector index " + describe(vectors) + " vs chunks " + describe(chunks);
  }
  if (graph != chunks) return "graph " + describe(graph) + " vs chunks " + describe(chunks);
  return "";
}

}  // namespace tessark::testing
