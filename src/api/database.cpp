#include "api/database.h"

#include "api/data_dir.h"
#include "util/log.h"

namespace tessark {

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

  // A missing or damaged file leaves its component as its loader left it;
  // each loader reports for itself and the open goes on.
  db->chunk_store->open();
  // The chunk store holds every indexed text, so the keyword index needs no
  // file of its own.
  db->keyword_index->rebuild(*db->chunk_store);
  db->hnsw_index->open();
  db->page_index->open();
  db->knowledge_graph->open();
  db->object_store->open();
  db->relation_index->load(db->relations_path);
  return db;
}

bool saveDatabase(const tsrk_db& db) {
  // Every component is saved even after one fails, so one bad file never
  // costs the others their save.
  bool ok = true;
  ok &= db.chunk_store->save();
  ok &= db.hnsw_index->save();
  ok &= db.page_index->save();
  ok &= db.knowledge_graph->save();
  ok &= db.object_store->save();
  ok &= db.relation_index->save(db.relations_path);
  return ok;
}

}  // namespace tessark
