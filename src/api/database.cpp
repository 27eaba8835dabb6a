#include "api/database.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/data_dir.h"
#include "api/index_rebuilder.h"
#include "storage/vector_set.h"
#include "util/commit_batch.h"
#include "util/envelope_file.h"
#include "util/log.h"

namespace tessark {

namespace {

// One save or tidy-up at a time in this process: the journal has one name
// per directory, and two handles may share a directory.
std::mutex& saveLock() {
  static std::mutex mu;
  return mu;
}

struct LoadOutcome {
  bool chunks_refused = false;
  bool vectors_refused = false;
  bool pages_refused = false;
  bool graph_refused = false;
  bool pages_derived = false;  // built from the keyword index: nothing to check
  bool vectors_stale = false;  // a graph of another save than the chunk files
};

void rebuildKnowledgeGraph(tsrk_db& db) {
  IndexRebuilder::Targets targets;
  targets.graph = db.knowledge_graph.get();
  targets.extractor = db.extractor.get();
  IndexRebuilder::rebuild(*db.chunk_store, targets);
}

// Whether the page index holds exactly the chunks' places.
bool pagesAgree(const PageIndex& pages, const std::vector<KeywordIndex::ChunkPlace>& stored) {
  std::unordered_map<uint32_t, std::size_t> per_doc;
  for (const auto& c : stored) {
    uint32_t doc = 0, page = 0;
    if (!pages.getPage(c.id, doc, page) || doc != c.doc_id || page != c.page_number) return false;
    ++per_doc[c.doc_id];
  }
  // Entries for chunks the store lacks show in their documents' lists.
  for (const auto& [doc, count] : per_doc) {
    if (pages.getChunksForDoc(doc).size() != count) return false;
  }
  return true;
}

// The chunk store is the system of record: an index that a refused file left
// empty or partial, or that does not hold what the store holds, is rebuilt
// from the store, so that every stored chunk can be found and nothing else
// is. Saves put all files in place together, so a directory saved by this
// library only needs it when a file was damaged or refused, or when a save
// ran beside inserts or removals on other threads (each component's file is
// a snapshot of its own moment). The graph is checked only for a refused
// file: it has no cheap count to compare.
void reconcileWithChunkStore(tsrk_db& db, const LoadOutcome& outcome) {
  IndexRebuilder::Targets targets;
  // The keyword index holds the store's chunks (rebuilt from it a moment
  // ago, or checked against it) with each chunk's place in compact arrays:
  // no second walk over the records.
  if (outcome.chunks_refused || outcome.vectors_refused || outcome.vectors_stale ||
      db.hnsw_index->size() != db.keyword_index->size()) {
    targets.vectors = db.hnsw_index.get();
  }
  if (!outcome.pages_derived || outcome.chunks_refused) {
    if (outcome.chunks_refused || outcome.pages_refused ||
        !pagesAgree(*db.page_index, db.keyword_index->places())) {
      targets.pages = db.page_index.get();
    }
    if (db.config.enable_kg != 0 && (outcome.chunks_refused || outcome.graph_refused)) {
      targets.graph = db.knowledge_graph.get();
      targets.extractor = db.extractor.get();
    }
  }
  IndexRebuilder::rebuild(*db.chunk_store, targets);
}

}  // namespace

const char* const kClassicChunkFiles[3] = {"chunks.bin", "hnsw.bin", "page.bin"};
const char* const kMappedChunkFiles[7] = {"records.bin",     "texts.bin",    "vectors.bin",
                                          "graph.bin",       "keywords.bin", "vectors.tail.bin",
                                          "records.tail.bin"};

int32_t formatOfDir(const std::string& data_dir) {
  const auto present = [&](const char* name) {
    return ::access(joinDataPath(data_dir, name).c_str(), F_OK) == 0;
  };
  if (present("records.bin")) return TSRK_FORMAT_MAPPED;
  if (present("chunks.bin") || present("hnsw.bin")) return TSRK_FORMAT_CLASSIC;
  return TSRK_FORMAT_DEFAULT;
}

namespace {

void refuseFiles(tsrk_db& db, std::initializer_list<const char*> names) {
  for (const char* name : names) db.refused_files.push_back(joinDataPath(db.data_dir, name));
}

// The records and the graph, each refused whole, and the graph checked
// against the records' save.
void openMappedChunksAndGraph(tsrk_db& db, LoadOutcome& outcome) {
  const auto path = [&](const char* name) { return joinDataPath(db.data_dir, name); };
  if (db.chunk_store->openMapped(path("records.bin"), path("texts.bin"), path("vectors.bin"),
                                 false) == ChunkStore::MappedOpen::kRefused) {
    // The embeddings live in the vector file: it goes aside with the
    // records, so that nothing of a chunk is overwritten before a repair.
    refuseFiles(db, {"records.bin", "texts.bin", "vectors.bin"});
    outcome.chunks_refused = true;
  }
  // Both read the embeddings of vectors.bin: one mapping of it serves both.
  const VectorSet rows = db.chunk_store->mappedRows();
  if (db.hnsw_index->openMapped(path("graph.bin"), path("vectors.bin"), false, &rows) ==
      HNSWIndex::MappedOpen::kRefused) {
    refuseFiles(db, {"graph.bin", "vectors.bin"});
    outcome.vectors_refused = true;
  }
  if (!outcome.chunks_refused && !outcome.vectors_refused &&
      db.hnsw_index->stamp() != db.chunk_store->stamp()) {
    // Each a whole save's file, but not of the same save (one put back by
    // hand): the graph derives from the chunks, so it is the one rebuilt.
    logError("Tessark", "%s: not saved with the chunk files beside it; the vector index is rebuilt",
             path("graph.bin").c_str());
    outcome.vectors_stale = true;
  }
}

void openMappedKeywords(tsrk_db& db, const LoadOutcome& outcome) {
  const std::string keywords_path = joinDataPath(db.data_dir, "keywords.bin");
  bool keywords_match = false;
  const KeywordIndex::LoadResult keywords_loaded = db.keyword_index->load(keywords_path);
  if (keywords_loaded == KeywordIndex::LoadResult::kRefused) refuseFiles(db, {"keywords.bin"});
  if (keywords_loaded == KeywordIndex::LoadResult::kLoaded && !outcome.chunks_refused) {
    // Saved with the records, so the two agree unless one was refused or
    // put back by hand from another save, which the stamps tell at once.
    keywords_match = db.keyword_index->stamp() == db.chunk_store->stamp();
    if (!keywords_match) {
      logError("Tessark",
               "%s: not saved with the chunk files beside it; the keyword index is rebuilt",
               keywords_path.c_str());
    }
  }
  if (!keywords_match) {
    IndexRebuilder::Targets targets;
    targets.keywords = db.keyword_index.get();
    IndexRebuilder::rebuild(*db.chunk_store, targets);
  }
}

// The knowledge graph is read in place from entities.bin. A directory
// saved before that file existed has kg.bin, parsed entity by entity:
// only when a call first needs it, and a save then writes entities.bin.
// A file refused either way is remembered, and the graph rebuilt from the
// chunks when a call first needs it.
void openMappedKnowledgeGraph(tsrk_db& db) {
  tsrk_db* handle = &db;
  const std::string entities_path = joinDataPath(db.data_dir, "entities.bin");
  const KnowledgeGraph::MappedOpen graph = db.knowledge_graph->openMapped(entities_path, false);
  if (graph == KnowledgeGraph::MappedOpen::kRefused) {
    db.refused_files.push_back(entities_path);
    db.knowledge_graph->openOnFirstUse([handle](bool) {
      if (handle->config.enable_kg != 0) rebuildKnowledgeGraph(*handle);
    });
  } else if (graph == KnowledgeGraph::MappedOpen::kMissing) {
    const std::string kg_path = joinDataPath(db.data_dir, "kg.bin");
    db.knowledge_graph->openOnFirstUse([handle, kg_path](bool loaded) {
      if (loaded) return;
      {
        std::lock_guard<std::mutex> lock(saveLock());
        handle->refused_files.push_back(kg_path);
      }
      if (handle->config.enable_kg != 0) rebuildKnowledgeGraph(*handle);
    });
  }
}

// The chunk files of the mapped format, mapped in place. A component whose
// files are refused is left empty and its files remembered, as the classic
// loaders' are; the keyword index is rebuilt from the store when its file
// is missing, refused, or does not hold the store's chunks.
LoadOutcome openMappedFiles(tsrk_db& db) {
  LoadOutcome outcome;
  openMappedChunksAndGraph(db, outcome);
  openMappedKeywords(db, outcome);
  // The page index has no file of its own here: the keyword index holds
  // every chunk's place, and only the classic ranking asks for pages.
  const KeywordIndex* keywords = db.keyword_index.get();
  db.page_index->fillOnFirstUse([keywords] {
    std::vector<PageIndex::Entry> entries;
    for (const auto& c : keywords->places()) entries.push_back({c.id, c.doc_id, c.page_number});
    return entries;
  });
  outcome.pages_derived = true;
  openMappedKnowledgeGraph(db);
  return outcome;
}

}  // namespace

std::unique_ptr<tsrk_db> openDatabase(const tsrk_config& config, int32_t format) {
  auto db = std::make_unique<tsrk_db>();
  db->config = config;
  db->data_dir = config.data_dir;
  db->config.data_dir = db->data_dir.c_str();
  const std::string& dir = db->data_dir;

  db->chunk_store = std::make_unique<ChunkStore>(joinDataPath(dir, "chunks.bin"));
  db->hnsw_index = std::make_unique<HNSWIndex>(joinDataPath(dir, "hnsw.bin"), config.hnsw_m,
                                               config.hnsw_ef_construction, config.hnsw_ef_search);
  db->page_index = std::make_unique<PageIndex>(joinDataPath(dir, "page.bin"));
  db->ranker = std::make_unique<ClassicRanker>(config.vector_weight, config.page_weight,
                                               config.keyword_weight);
  db->extractor = std::make_unique<KGExtractor>();
  db->knowledge_graph = std::make_unique<KnowledgeGraph>(joinDataPath(dir, "kg.bin"));
  db->expander = std::make_unique<KGExpander>(db->knowledge_graph.get(), db->extractor.get(),
                                              db->chunk_store.get());
  db->object_store = std::make_unique<ObjectStore>(joinDataPath(dir, "objects.bin"));
  db->relation_index = std::make_unique<RelationIndex>();
  db->relations_path = joinDataPath(dir, "relations.bin");
  db->keyword_index = std::make_unique<KeywordIndex>();
  db->sync_state =
      std::make_unique<SyncState>(joinDataPath(dir, "sync.bin"), db->object_store.get(),
                                  db->relation_index.get(), db->chunk_store.get());
  tsrk_db* handle = db.get();
  db->sync_state->onRefused([handle](const std::string& path) {
    std::lock_guard<std::mutex> lock(saveLock());
    handle->refused_files.push_back(path);
  });
  db->query_engine = std::make_unique<QueryEngine>(
      db->chunk_store.get(), db->hnsw_index.get(), db->page_index.get(), db->ranker.get(),
      db->extractor.get(), db->knowledge_graph.get(), db->expander.get(), db->object_store.get(),
      db->relation_index.get(), db->keyword_index.get());

  {
    std::lock_guard<std::mutex> lock(saveLock());
    tidyDataDir(dir);
  }
  // A missing or damaged file leaves its component as its loader left it;
  // each loader reports for itself and the open goes on. A file it refused
  // is remembered, so that no save overwrites it unseen.
  const auto load = [&](bool loaded, const std::string& path) {
    if (!loaded) db->refused_files.push_back(path);
    return !loaded;
  };
  const int32_t found = formatOfDir(dir);
  db->format = found != TSRK_FORMAT_DEFAULT    ? found
               : format == TSRK_FORMAT_DEFAULT ? TSRK_FORMAT_MAPPED
                                               : format;
  LoadOutcome outcome;
  if (db->format == TSRK_FORMAT_MAPPED) {
    outcome = openMappedFiles(*db);
  } else {
    outcome.chunks_refused = load(db->chunk_store->open(), joinDataPath(dir, "chunks.bin"));
    // The chunk store holds every indexed text, so the keyword index needs
    // no file of its own.
    IndexRebuilder::Targets targets;
    targets.keywords = db->keyword_index.get();
    IndexRebuilder::rebuild(*db->chunk_store, targets);
    outcome.vectors_refused = load(db->hnsw_index->open(), joinDataPath(dir, "hnsw.bin"));
    outcome.pages_refused = load(db->page_index->open(), joinDataPath(dir, "page.bin"));
  }
  if (db->format != TSRK_FORMAT_MAPPED) {
    outcome.graph_refused = load(db->knowledge_graph->open(), joinDataPath(dir, "kg.bin"));
  }
  load(db->object_store->open(), joinDataPath(dir, "objects.bin"));
  load(db->relation_index->load(db->relations_path), db->relations_path);
  reconcileWithChunkStore(*db, outcome);
  return db;
}

namespace {

// The mapped files hold every index beside the chunks, each chunk's row in
// the vector file: a chunk the store took without its indexes (a merge with
// no embedder set stores only) is indexed from what the store holds first,
// as an open of the classic format rebuilds the indexes from the store.
// Chunk gate held exclusively.
void indexStoredOnlyChunks(const tsrk_db& db) {
  const std::size_t stored = db.chunk_store->size();
  if (db.hnsw_index->size() == stored && db.keyword_index->size() == stored) return;
  std::vector<uint64_t> ids = db.chunk_store->getAllIds();
  std::sort(ids.begin(), ids.end());
  std::vector<uint64_t> keyed;
  for (const auto& place : db.keyword_index->places()) keyed.push_back(place.id);
  std::vector<float> row(kEmbeddingDim);
  ChunkNode chunk;
  for (const uint64_t id : ids) {
    const bool in_graph = db.hnsw_index->copyEmbedding(id, row.data());
    const bool in_keywords = std::binary_search(keyed.begin(), keyed.end(), id);
    if ((in_graph && in_keywords) || !db.chunk_store->get(id, chunk)) continue;
    if (!in_graph) db.hnsw_index->insert(id, chunk.embedding);
    if (!in_keywords) {
      db.keyword_index->insert(id,
                               std::string_view(chunk.text, strnlen(chunk.text, sizeof chunk.text)),
                               chunk.doc_id, chunk.page_number);
    }
  }
}

// Holds saveLock().
bool saveFiles(const tsrk_db& db) {
  const std::string journal = joinDataPath(db.data_dir, kSaveJournalName);
  // A commit of this process whose renames failed left its journal: finish
  // it before a new journal takes its name.
  CommitBatch::recover(journal);
  CommitBatch batch(journal);
  bool ok = true;
  {
    // Every component writes its file even after one failed, so that each
    // reports for itself; the files replace the old ones only all together,
    // as indexes that lag or lead the chunk store would disagree with it.
    CommitBatch::Scope scope(batch);
    if (db.format == TSRK_FORMAT_MAPPED) {
      const auto path = [&](const char* name) { return joinDataPath(db.data_dir, name); };
      std::unique_lock<std::shared_mutex> gate(db.chunk_gate);
      indexStoredOnlyChunks(db);
      const uint64_t stamp = newSaveStamp();
      ok &= db.hnsw_index->saveMapped(path("graph.bin"), path("vectors.bin"), stamp);
      ok &= db.chunk_store->saveMapped(path("records.bin"), path("texts.bin"),
                                       db.hnsw_index->liveSlots(), stamp);
      ok &= db.keyword_index->save(path("keywords.bin"), stamp);
      ok &= db.knowledge_graph->saveMapped(path("entities.bin"), stamp);
    } else {
      ok &= db.chunk_store->save();
      ok &= db.hnsw_index->save();
      ok &= db.page_index->save();
      ok &= db.knowledge_graph->save();
    }
    ok &= db.object_store->save();
    ok &= db.relation_index->save(db.relations_path);
    ok &= db.sync_state->save();
  }
  if (!ok) {
    // The components that did write have said "Saved"; their files are
    // dropped with the rest.
    if (!batch.empty()) {
      logError("Tessark", "Save failed, the previous files in %s are kept", db.data_dir.c_str());
    }
    return false;  // the batch removes the new files
  }
  auto& refused = db.refused_files;
  for (auto it = refused.begin(); it != refused.end();) {
    if (!batch.pending(*it)) {
      ++it;
    } else if (moveRefusedFileAside(*it)) {
      it = refused.erase(it);
    } else {
      return false;
    }
  }
  if (!batch.commit()) {
    logError("Tessark", "Cannot put the saved files in place in %s", db.data_dir.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool compactVectors(tsrk_db& db, bool only_past_half) {
  std::unique_lock<std::shared_mutex> gate(db.chunk_gate);
  const std::size_t nodes = db.hnsw_index->nodeCount();
  const std::size_t live = db.hnsw_index->size();
  const std::size_t deleted = nodes > live ? nodes - live : 0;
  // The rebuild inserts every live chunk again, about 30 s for 50,000 of
  // them (bench/storage.md): a save takes it on by itself only while that
  // stays a matter of seconds.
  constexpr std::size_t kLargestSelfCompaction = 10000;
  if (deleted == 0) return false;
  if (only_past_half && (deleted <= live || live > kLargestSelfCompaction)) return false;
  IndexRebuilder::Targets targets;
  targets.vectors = db.hnsw_index.get();
  IndexRebuilder::rebuild(*db.chunk_store, targets);
  logInfo("Tessark", "Compacted the vector index: %zu deleted slots dropped, %zu chunks kept",
          deleted, db.hnsw_index->size());
  return true;
}

bool saveDatabase(const tsrk_db& db) {
  std::lock_guard<std::mutex> lock(saveLock());
  const bool saved = saveFiles(db);
  if (db.format == TSRK_FORMAT_MAPPED) {
    db.hnsw_index->mappedSaveCommitted(joinDataPath(db.data_dir, "vectors.bin"), saved);
    db.chunk_store->mappedSaveCommitted(joinDataPath(db.data_dir, "records.bin"),
                                        joinDataPath(db.data_dir, "texts.bin"),
                                        joinDataPath(db.data_dir, "vectors.bin"), saved);
    // A graph in entities.bin replaces the kg.bin of an older save for good.
    const std::string entities = joinDataPath(db.data_dir, "entities.bin");
    const auto& refused = db.refused_files;
    if (saved && ::access(entities.c_str(), F_OK) == 0 &&
        std::find(refused.begin(), refused.end(), entities) == refused.end()) {
      ::unlink(joinDataPath(db.data_dir, "kg.bin").c_str());
    }
  }
  return saved;
}

}  // namespace tessark
