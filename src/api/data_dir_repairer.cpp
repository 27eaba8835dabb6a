#include "api/data_dir_repairer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "api/data_dir.h"
#include "api/data_dir_inspector.h"
#include "api/database.h"
#include "api/index_rebuilder.h"
#include "index/hnsw_index.h"
#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "util/crc32.h"

namespace fs = std::filesystem;

namespace tessark {
namespace {

// Copies the file aside before it is replaced; returns the copy's name, ""
// when there was no file, or throws when the copy cannot be made (a repair
// must not replace what it could not keep).
std::string keepCopy(const std::string& dir, const std::string& name) {
  const std::string path = joinDataPath(dir, name.c_str());
  std::error_code ec;
  if (!fs::exists(path, ec)) return "";
  std::string copy = name + ".before-repair";
  for (int n = 1; fs::exists(joinDataPath(dir, copy.c_str()), ec); ++n) {
    copy = name + ".before-repair." + std::to_string(n);
  }
  fs::copy_file(path, joinDataPath(dir, copy.c_str()), ec);
  if (ec) throw std::runtime_error("cannot copy " + name + " aside: " + ec.message());
  return copy;
}

std::string kept(const std::string& copy) {
  return copy.empty() ? " (there was no file)" : " (old file kept as " + copy + ")";
}

std::string saved(bool ok) { return ok ? "" : "; WRITING IT FAILED, the old file stays"; }

// Embeddings computed from the same text by the same vocabulary agree to
// float rounding, whichever build computed them.
bool sameEmbedding(const float* a, const float* b) {
  for (int i = 0; i < kEmbeddingDim; ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-5f) return false;
  }
  return true;
}

std::string textOf(const ChunkNode& node) {
  return std::string(node.text, strnlen(node.text, sizeof node.text));
}

// Mends the records of a chunk store whose file failed its checks, so that
// nothing is rebuilt from damaged bytes (see the class comment).
class ChunkMender {
 public:
  ChunkMender(ChunkStore& chunks, const HNSWIndex* old_vectors, const HashedEmbedder* embedder)
      : chunks_(chunks), old_vectors_(old_vectors), embedder_(embedder) {}

  void mend(bool file_crc_failed, DataDirRepairer::Outcome& outcome) {
    checkEmbedder(outcome);
    std::vector<uint64_t> ids = chunks_.getAllIds();
    std::sort(ids.begin(), ids.end());
    ChunkNode node;
    for (uint64_t id : ids) {
      if (!chunks_.get(id, node)) continue;
      const ChunkStore::SealCheck seal = ChunkStore::checkSeal(node);
      if (seal.sealed) {
        mendSealed(node, seal);
      } else if (file_crc_failed) {
        mendUnsealed(node);
      }
    }
    for (uint64_t id : lost_) chunks_.remove(id);
  }

  std::string summary() const {
    std::string text;
    if (restored_ > 0) {
      text += ", " + std::to_string(restored_) + " embeddings taken back from the vector index";
    }
    if (embedded_ > 0) text += ", " + std::to_string(embedded_) + " embedded again from their text";
    if (confirmed_ > 0) {
      text += ", " + std::to_string(confirmed_) + " unsealed ones proven intact by their text";
    }
    if (kept_damaged_ > 0) {
      text += ", " + std::to_string(kept_damaged_) + " kept with a damaged text or place";
    }
    if (!unverified_.empty()) {
      text += ", " + std::to_string(unverified_.size()) + " kept unverified";
    }
    if (!lost_.empty()) text += ", " + std::to_string(lost_.size()) + " dropped";
    return text;
  }

  void reportLost(DataDirRepairer::Outcome& outcome) const {
    if (!lost_.empty()) {
      outcome.lost.push_back(
          "chunks.bin: chunks dropped, their embedding failed its check and could not be had "
          "again: " +
          DataDirReport::idList(lost_));
    }
  }

 private:
  // A vocabulary other than the one the texts were embedded with would give
  // other vectors: tried on one sealed, intact chunk embedded from its text.
  void checkEmbedder(DataDirRepairer::Outcome& outcome) {
    embedder_ok_ = embedder_ != nullptr && embedder_->isInitialized();
    if (!embedder_ok_) return;
    bool tried = false;
    chunks_.forEach([&](const ChunkNode& node) {
      if (tried || !(node.flags & ChunkStore::kEmbeddedFromText) ||
          !ChunkStore::checkSeal(node).intact()) {
        return;
      }
      tried = true;
      float fresh[kEmbeddingDim];
      embedder_ok_ = embedder_->embed(textOf(node), fresh) && sameEmbedding(fresh, node.embedding);
    });
    if (!embedder_ok_) {
      outcome.actions.push_back(
          "chunks.bin: the given vocabulary does not reproduce the stored embeddings, so no "
          "chunk was embedded again");
    }
  }

  bool embedAgain(ChunkNode& node) {
    float fresh[kEmbeddingDim];
    if (!embedder_ok_ || !embedder_->embed(textOf(node), fresh)) return false;
    std::memcpy(node.embedding, fresh, sizeof fresh);
    return true;
  }

  // An embedding is mended from a copy that matches its seal, or computed
  // again from an intact text; a damaged text or place cannot be had again,
  // so the chunk is kept as it is and its seal goes on saying so.
  void mendSealed(ChunkNode& node, const ChunkStore::SealCheck& seal) {
    if (seal.intact()) return;
    if (!seal.embedding_ok) {
      float copy[kEmbeddingDim];
      if (old_vectors_ != nullptr && old_vectors_->copyEmbedding(node.id, copy) &&
          crc32(copy, sizeof copy) == node.embedding_crc) {
        std::memcpy(node.embedding, copy, sizeof copy);
        ++restored_;
      } else if (seal.text_ok && (node.flags & ChunkStore::kEmbeddedFromText) && embedAgain(node)) {
        node.embedding_crc = crc32(node.embedding, sizeof node.embedding);
        ++embedded_;
      } else {
        // Damaged floats (a NaN among them, perhaps) cannot be indexed.
        lost_.push_back(node.id);
        return;
      }
    }
    if (!seal.text_ok || !seal.place_ok) ++kept_damaged_;
    chunks_.restore(node);
  }

  // Nothing tells which record of an unsealed file was damaged: only the
  // embedder can prove a record whole, by computing its embedding again.
  void mendUnsealed(ChunkNode& node) {
    float fresh[kEmbeddingDim];
    if (embedder_ok_ && embedder_->embed(textOf(node), fresh) &&
        sameEmbedding(fresh, node.embedding)) {
      node.flags = ChunkStore::kEmbeddedFromText;
      ChunkStore::seal(node);
      ++confirmed_;
    } else {
      node.flags |= ChunkStore::kUnverified;
      unverified_.push_back(node.id);
    }
    chunks_.restore(node);
  }

  ChunkStore& chunks_;
  const HNSWIndex* old_vectors_;
  const HashedEmbedder* embedder_;
  bool embedder_ok_ = false;
  std::size_t restored_ = 0;
  std::size_t embedded_ = 0;
  std::size_t confirmed_ = 0;
  std::size_t kept_damaged_ = 0;
  std::vector<uint64_t> unverified_;
  std::vector<uint64_t> lost_;
};

// The mapped format: the graph, keyword and knowledge-graph files derive from
// the chunk files, and an open rebuilds whichever of them it refuses or finds
// out of step; a save then writes them anew, the refused files moved aside.
// Chunk files that fail their checks are left as they are: nothing here
// reads a damaged mapped chunk file record by record yet.
DataDirRepairer::Outcome repairMapped(const tsrk_config& config, const DataDirReport& before) {
  DataDirRepairer::Outcome outcome;
  const std::string dir = config.data_dir;
  if (before.clean()) {
    outcome.after = before;
    return outcome;
  }
  for (const char* name :
       {"records.bin", "texts.bin", "vectors.bin", "records.tail.bin", "vectors.tail.bin"}) {
    const DataDirReport::File* file = before.file(name);
    if (file != nullptr && file->present && !file->intact) {
      outcome.lost.push_back(std::string(name) +
                             ": damaged; the chunk files were left as they are");
      outcome.after = before;
      return outcome;
    }
  }
  std::unique_ptr<tsrk_db> db = openDatabase(config);
  // Every derived file is rebuilt, whether or not the open refused it.
  IndexRebuilder::Targets targets;
  targets.vectors = db->hnsw_index.get();
  targets.keywords = db->keyword_index.get();
  IndexRebuilder::rebuild(*db->chunk_store, targets);
  // A refused graph is rebuilt when it is first needed: now, so that the
  // save writes it.
  const DataDirReport::File* graph = before.file("entities.bin");
  const bool graph_damaged = graph != nullptr && graph->present && !graph->intact;
  if (graph_damaged) db->knowledge_graph->ensureLoaded();
  const bool saved = saveDatabase(*db);
  db.reset();
  outcome.actions.push_back(saved ? "graph.bin, vectors.bin, keywords.bin: rebuilt from the "
                                    "chunk store"
                                  : "graph.bin, vectors.bin, keywords.bin: could not be saved");
  if (graph_damaged) {
    outcome.actions.push_back(saved ? "entities.bin: rebuilt from the stored texts"
                                    : "entities.bin: could not be saved");
  }
  outcome.after = DataDirInspector::inspect(dir);
  return outcome;
}

bool damagedIn(const DataDirReport& report, const char* name) {
  const DataDirReport::File* file = report.file(name);
  return file != nullptr && file->present && !file->intact;
}

// Sync's state can be had again from the stores (the next sync call sets it
// beside them), save the versions and removals it kept: a damaged file is
// kept aside and left to that. The action line, or "" when it was sound.
std::string removeDamagedSyncState(const std::string& dir, const DataDirReport& before) {
  if (!damagedIn(before, "sync.bin")) return "";
  const std::string copy = keepCopy(dir, "sync.bin");
  std::error_code ec;
  fs::remove(joinDataPath(dir, "sync.bin"), ec);
  return "sync.bin: removed, to be set up again from the stores" + kept(copy);
}

// A damaged chunk store is mended and rewritten before anything is rebuilt
// from it. False when nothing in it can be read: then nothing is touched.
bool mendChunkStore(const tsrk_config& config, const HashedEmbedder* embedder,
                    const DataDirReport& before, ChunkStore& chunks,
                    DataDirRepairer::Outcome& outcome) {
  const std::string dir = config.data_dir;
  chunks.open();
  if (!damagedIn(before, "chunks.bin")) return true;
  if (chunks.size() == 0) {
    outcome.actions.push_back(
        "chunks.bin: nothing in it can be read, so nothing can be rebuilt; every file was left "
        "as it is");
    return false;
  }
  // The old vector index holds a second copy of every embedding; it is
  // trusted only where it passed its own checks, and each copy only where
  // it matches the record's seal.
  std::unique_ptr<HNSWIndex> old_vectors;
  const DataDirReport::File* vectors = before.file("hnsw.bin");
  if (vectors != nullptr && vectors->present && vectors->intact) {
    old_vectors = std::make_unique<HNSWIndex>(joinDataPath(dir, "hnsw.bin"), config.hnsw_m,
                                              config.hnsw_ef_construction, config.hnsw_ef_search);
    if (!old_vectors->open()) old_vectors.reset();
  }
  ChunkMender mender(chunks, old_vectors.get(), embedder);
  mender.mend(before.file("chunks.bin")->crc_failed, outcome);
  const std::string copy = keepCopy(dir, "chunks.bin");
  const bool ok = chunks.save();
  outcome.actions.push_back("chunks.bin: rewritten with the " + std::to_string(chunks.size()) +
                            " chunks that could be read" + mender.summary() + kept(copy) +
                            saved(ok));
  mender.reportLost(outcome);
  return true;
}

// The vector index, page index and knowledge graph of the classic format,
// made again from the chunk store whatever state their files are in.
void rebuildClassicIndexes(const tsrk_config& config, const ChunkStore& chunks,
                           DataDirRepairer::Outcome& outcome) {
  const std::string dir = config.data_dir;
  HNSWIndex hnsw(joinDataPath(dir, "hnsw.bin"), config.hnsw_m, config.hnsw_ef_construction,
                 config.hnsw_ef_search);
  PageIndex pages(joinDataPath(dir, "page.bin"));
  KnowledgeGraph graph(joinDataPath(dir, "kg.bin"));
  KGExtractor extractor;
  IndexRebuilder::Targets targets;
  targets.vectors = &hnsw;
  targets.pages = &pages;
  if (config.enable_kg != 0) {
    targets.graph = &graph;
    targets.extractor = &extractor;
  }
  IndexRebuilder::rebuild(chunks, targets);
  const std::string rebuilt = ": rebuilt from " + std::to_string(chunks.size()) + " chunks";
  std::string copy = keepCopy(dir, "hnsw.bin");
  bool ok = hnsw.save();
  outcome.actions.push_back("hnsw.bin" + rebuilt + kept(copy) + saved(ok));
  copy = keepCopy(dir, "page.bin");
  ok = pages.save();
  outcome.actions.push_back("page.bin" + rebuilt + kept(copy) + saved(ok));
  copy = keepCopy(dir, "kg.bin");
  ok = graph.save();
  outcome.actions.push_back("kg.bin: rebuilt from the stored texts" + kept(copy) + saved(ok));
}

// A newer library's file is not damaged, only unreadable here: rewriting it
// from nothing would lose all it holds.
bool newerThanRead(const DataDirReport& before, const char* name, uint32_t reads,
                   DataDirRepairer::Outcome& outcome) {
  const DataDirReport::File* file = before.file(name);
  if (file == nullptr || !file->present || file->version <= reads) return false;
  outcome.actions.push_back(std::string(name) + ": version " + std::to_string(file->version) +
                            ", newer than this library reads; left as it is");
  return true;
}

void rewriteObjects(const std::string& dir, const DataDirReport& before,
                    DataDirRepairer::Outcome& outcome) {
  ObjectStore objects(joinDataPath(dir, "objects.bin"));
  objects.open();
  uint64_t records = 0;
  objects.forEach([&](const ObjectRecord&) { ++records; });
  const std::string copy = keepCopy(dir, "objects.bin");
  const bool ok = objects.save();
  outcome.actions.push_back("objects.bin: rewritten with the " +
                            std::to_string(objects.totalCount()) +
                            " live objects that could be read" + kept(copy) + saved(ok));
  const DataDirReport::File& file = *before.file("objects.bin");
  if (file.records > records) {
    outcome.lost.push_back("objects.bin: " + std::to_string(file.records - records) + " of " +
                           std::to_string(file.records) +
                           " object records could not be read; those objects are lost");
  }
  if (file.crc_failed) {
    // Object records carry no check of their own to tell which one changed.
    outcome.lost.push_back("objects.bin: its CRC-32 failed, and the " + std::to_string(records) +
                           " records were kept as read: some may hold damaged bytes" + kept(copy));
  }
}

void rewriteRelations(const std::string& dir, const DataDirReport& before,
                      DataDirRepairer::Outcome& outcome) {
  RelationIndex relations;
  const std::string path = joinDataPath(dir, "relations.bin");
  relations.load(path);
  const std::string copy = keepCopy(dir, "relations.bin");
  const bool ok = relations.save(path);
  outcome.actions.push_back("relations.bin: rewritten with the " +
                            std::to_string(relations.edgeCount()) + " edges that could be read" +
                            kept(copy) + saved(ok));
  const uint64_t claimed = before.file("relations.bin")->records;
  if (claimed > relations.edgeCount()) {
    outcome.lost.push_back("relations.bin: " + std::to_string(claimed - relations.edgeCount()) +
                           " of " + std::to_string(claimed) +
                           " edges could not be read; those relations are lost");
  }
}

}  // namespace

DataDirRepairer::Outcome DataDirRepairer::repair(const tsrk_config& config,
                                                 const HashedEmbedder* embedder) {
  const std::string dir = config.data_dir;
  // An interrupted save is finished or dropped first: its journal would
  // otherwise put that save's files back over the repaired ones at the next
  // open.
  tidyDataDir(dir);
  const DataDirReport before = DataDirInspector::inspect(dir);
  const std::string sync_action = removeDamagedSyncState(dir, before);
  if (formatOfDir(dir) == TSRK_FORMAT_MAPPED) {
    Outcome mapped = repairMapped(config, before);
    if (!sync_action.empty()) mapped.actions.push_back(sync_action);
    return mapped;
  }
  Outcome outcome;
  if (!sync_action.empty()) outcome.actions.push_back(sync_action);
  ChunkStore chunks(joinDataPath(dir, "chunks.bin"));
  if (!mendChunkStore(config, embedder, before, chunks, outcome)) {
    outcome.after = before;
    return outcome;
  }
  rebuildClassicIndexes(config, chunks, outcome);
  if (damagedIn(before, "objects.bin") &&
      !newerThanRead(before, "objects.bin", ObjectStore::kVersion, outcome)) {
    rewriteObjects(dir, before, outcome);
  }
  if (damagedIn(before, "relations.bin") &&
      !newerThanRead(before, "relations.bin", RelationIndex::kVersion, outcome)) {
    rewriteRelations(dir, before, outcome);
  }
  outcome.after = DataDirInspector::inspect(dir);
  return outcome;
}

}  // namespace tessark
