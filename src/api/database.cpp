#include "api/database.h"

#include <mutex>

#include "api/data_dir.h"
#include "util/commit_batch.h"
#include "util/log.h"

namespace tessark {

namespace {

// One save or tidy-up at a time in this process: the journal has one name
// per directory, and two handles may share a directory.
std::mutex& saveLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::unique_ptr<tsrk_db> openDatabase(const tsrk_config& config) {
  auto db = std::make_unique<tsrk_db>();
  db->config = config;
  db->data_dir = config.data_dir;
  db->config.data_dir = db->data_dir.c_str();
  const std::string& dir = db->data_dir;

  db->chunk_store = std::make_unique<ChunkStore>(joinDataPath(dir, "chunks.bin"));
  db->hnsw_index = std::make_unique<HNSWIndex>(joinDataPath(dir, "hnsw.bin"), config.hnsw_m,
                                               config.hnsw_ef_construction, config.hnsw_ef_search);
  db->page_index = std::make_unique<PageIndex>(joinDataPath(dir, "page.bin"));
  db->ranker = std::make_unique<HybridRanker>(config.vector_weight, config.page_weight,
                                              config.keyword_weight);
  db->extractor = std::make_unique<KGExtractor>();
  db->knowledge_graph = std::make_unique<KnowledgeGraph>(joinDataPath(dir, "kg.bin"));
  db->expander = std::make_unique<KGExpander>(db->knowledge_graph.get(), db->extractor.get(),
                                              db->chunk_store.get());
  db->object_store = std::make_unique<ObjectStore>(joinDataPath(dir, "objects.bin"));
  db->relation_index = std::make_unique<RelationIndex>();
  db->relations_path = joinDataPath(dir, "relations.bin");
  db->keyword_index = std::make_unique<KeywordIndex>();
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
  };
  load(db->chunk_store->open(), joinDataPath(dir, "chunks.bin"));
  // The chunk store holds every indexed text, so the keyword index needs no
  // file of its own.
  db->keyword_index->rebuild(*db->chunk_store);
  load(db->hnsw_index->open(), joinDataPath(dir, "hnsw.bin"));
  load(db->page_index->open(), joinDataPath(dir, "page.bin"));
  load(db->knowledge_graph->open(), joinDataPath(dir, "kg.bin"));
  load(db->object_store->open(), joinDataPath(dir, "objects.bin"));
  load(db->relation_index->load(db->relations_path), db->relations_path);
  return db;
}

bool saveDatabase(const tsrk_db& db) {
  std::lock_guard<std::mutex> lock(saveLock());
  CommitBatch batch(joinDataPath(db.data_dir, kSaveJournalName));
  bool ok = true;
  {
    // Every component writes its file even after one failed, so that each
    // reports for itself; the files replace the old ones only all together,
    // as indexes that lag or lead the chunk store would disagree with it.
    CommitBatch::Scope scope(batch);
    ok &= db.chunk_store->save();
    ok &= db.hnsw_index->save();
    ok &= db.page_index->save();
    ok &= db.knowledge_graph->save();
    ok &= db.object_store->save();
    ok &= db.relation_index->save(db.relations_path);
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

}  // namespace tessark
