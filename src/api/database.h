#ifndef TESSARK_API_DATABASE_H_
#define TESSARK_API_DATABASE_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "index/hnsw_index.h"
#include "kg/kg_expander.h"
#include "kg/kg_extractor.h"
#include "kg/knowledge_graph.h"
#include "objects/object_store.h"
#include "objects/relation_index.h"
#include "query/classic_ranker.h"
#include "query/keyword_index.h"
#include "query/query_engine.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "sync/sync_state.h"
#include "tessark.h"

// The handle behind tsrk_db. Members are declared in creation order so that
// the compiler destroys them in reverse: readers (the query engine, the
// expander) go before the components they point into, and the
// configuration and path, declared last, go first.
struct tsrk_db {
  std::unique_ptr<tessark::ChunkStore> chunk_store;
  std::unique_ptr<tessark::HNSWIndex> hnsw_index;
  std::unique_ptr<tessark::PageIndex> page_index;
  std::unique_ptr<tessark::ClassicRanker> ranker;
  std::unique_ptr<tessark::KGExtractor> extractor;
  std::unique_ptr<tessark::KnowledgeGraph> knowledge_graph;
  std::unique_ptr<tessark::KGExpander> expander;
  std::unique_ptr<tessark::ObjectStore> object_store;
  std::unique_ptr<tessark::RelationIndex> relation_index;
  std::unique_ptr<tessark::KeywordIndex> keyword_index;  // rebuilt from the chunks at open
  // Versions and sequence numbers of the changes sync sends ("sync.bin"),
  // read on the first change or sync call. Every call that changes an
  // object, relation or chunk here notes it.
  std::unique_ptr<tessark::SyncState> sync_state;
  std::unique_ptr<tessark::QueryEngine> query_engine;
  tsrk_config config{};
  // TSRK_FORMAT_CLASSIC or TSRK_FORMAT_MAPPED: how the directory is read and
  // saved, fixed at open.
  int32_t format = TSRK_FORMAT_CLASSIC;
  // Held shared by every chunk insert and removal and exclusively by a save
  // of the mapped format, whose files point into each other (a chunk record
  // names its row in the vector file) and so must come from one moment.
  mutable std::shared_mutex chunk_gate;
  std::string data_dir;
  std::string relations_path;  // the relation index keeps no path of its own
  // Files a loader refused or read only in part. Each is moved aside before
  // the first save that would replace it, so that what it held can still be
  // recovered by hand. Guarded by the process-wide save lock.
  mutable std::vector<std::string> refused_files;
};

namespace tessark {

// Builds the handle and its components and loads their files; throws on
// allocation failure. A save that a dead process left unfinished is first
// completed or undone (tidyDataDir).
// `format` applies to a directory that holds no chunk files yet; one that
// does keeps its own (formatOfDir).
std::unique_ptr<tsrk_db> openDatabase(const tsrk_config& config,
                                      int32_t format = TSRK_FORMAT_DEFAULT);

// The format of the chunk files in the directory: TSRK_FORMAT_MAPPED when
// "records.bin" is there (an upgrade puts the mapped files in place before
// it removes the classic ones), TSRK_FORMAT_CLASSIC when "chunks.bin" or
// "hnsw.bin" is, else TSRK_FORMAT_DEFAULT (no chunk files yet).
int32_t formatOfDir(const std::string& data_dir);

// The file names of each format's chunk files.
extern const char* const kClassicChunkFiles[3];
extern const char* const kMappedChunkFiles[7];

// Saves every component in order, as one change to the directory: the new
// files are put in place together, and only when every component wrote its
// file; otherwise the previous files all stay. False when anything failed.
// Throws only for unexpected errors (allocation), which stop the remaining
// saves and leave the previous files.
bool saveDatabase(const tsrk_db& db);

// Rebuilds the vector index from the chunk store when it holds deleted
// slots: every removal and re-insert leaves one, which searches step over
// and saves carry. With `only_past_half`, only once the deleted slots pass
// half of the index and the live chunks are few enough (10,000) for the
// rebuild to take seconds (what a save does by itself). True when it rebuilt.
bool compactVectors(tsrk_db& db, bool only_past_half);

}  // namespace tessark

#endif  // TESSARK_API_DATABASE_H_
