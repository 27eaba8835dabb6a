#include "api/format_upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "api/data_dir.h"
#include "api/database.h"
#include "kg/knowledge_graph.h"
#include "storage/chunk_files.h"
#include "util/log.h"

namespace tessark {

namespace {

constexpr const char* kComponent = "Tessark";

// Removes the named files of the directory and makes the removals durable.
bool removeFiles(const std::string& dir, const char* const* names, std::size_t n) {
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string path = joinDataPath(dir, names[i]);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logError(kComponent, "Cannot remove %s", path.c_str());
      ok = false;
    }
  }
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ok &= ::fsync(fd) == 0;
    ::close(fd);
  }
  return ok;
}

// Reads the new files back in full, checksums included, and compares what
// they hold with the handle they were saved from.
bool mappedFilesMatch(const tsrk_db& db) {
  const auto path = [&](const char* name) { return joinDataPath(db.data_dir, name); };
  ChunkFiles chunks;
  if (chunks.open(path("records.bin"), path("texts.bin"), path("vectors.bin"), kComponent, true) !=
          EnvelopeResult::kOk ||
      chunks.size() != db.chunk_store->size()) {
    return false;
  }
  HNSWIndex graph(db.config.hnsw_m, db.config.hnsw_ef_construction, db.config.hnsw_ef_search);
  if (graph.openMapped(path("graph.bin"), path("vectors.bin"), true) !=
          HNSWIndex::MappedOpen::kOk ||
      graph.size() != db.hnsw_index->size()) {
    return false;
  }
  KeywordIndex keywords;
  if (keywords.load(path("keywords.bin"), true) != KeywordIndex::LoadResult::kLoaded ||
      keywords.size() != db.keyword_index->size()) {
    return false;
  }
  // No file where the graph was never needed, as in a directory without
  // chunks.
  KnowledgeGraph entities;
  const KnowledgeGraph::MappedOpen found = entities.openMapped(path("entities.bin"), true);
  return found != KnowledgeGraph::MappedOpen::kRefused &&
         entities.chunkIds() == db.knowledge_graph->chunkIds();
}

}  // namespace

tsrk_status upgradeDataDir(const tsrk_config& config) {
  const std::string dir = config.data_dir;
  const std::size_t classic_files = sizeof kClassicChunkFiles / sizeof *kClassicChunkFiles;
  if (formatOfDir(dir) == TSRK_FORMAT_MAPPED) {
    // An upgrade killed after its new files landed left the old ones; the
    // old graph goes only where entities.bin holds it (a mapped directory
    // saved before that file existed still reads kg.bin).
    const char* const graph[] = {"kg.bin"};
    const bool moved = ::access(joinDataPath(dir, "entities.bin").c_str(), F_OK) == 0;
    return removeFiles(dir, kClassicChunkFiles, classic_files) &&
                   (!moved || removeFiles(dir, graph, 1))
               ? TSRK_OK
               : TSRK_ERR_IO;
  }
  std::unique_ptr<tsrk_db> db = openDatabase(config, TSRK_FORMAT_MAPPED);
  if (!db->refused_files.empty()) {
    logError(kComponent, "Not upgrading %s: a file was refused at open (repair it first)",
             dir.c_str());
    return TSRK_ERR_IO;
  }
  const bool was_classic = db->format == TSRK_FORMAT_CLASSIC;
  db->format = TSRK_FORMAT_MAPPED;
  // One save puts every mapped file in place at once: before it the
  // directory is classic, after it mapped.
  if (!saveDatabase(*db)) return TSRK_ERR_IO;
  if (!mappedFilesMatch(*db)) {
    logError(kComponent, "The upgraded files of %s do not read back; the classic files are kept",
             dir.c_str());
    // The record file goes first: without it the directory reads as classic.
    const std::size_t mapped_files = sizeof kMappedChunkFiles / sizeof *kMappedChunkFiles;
    removeFiles(dir, kMappedChunkFiles, mapped_files);
    const char* const graph[] = {"entities.bin"};
    removeFiles(dir, graph, 1);
    return TSRK_ERR_IO;
  }
  if (was_classic) {
    // entities.bin holds the knowledge graph now.
    const char* const graph[] = {"kg.bin"};
    if (!removeFiles(dir, kClassicChunkFiles, classic_files) || !removeFiles(dir, graph, 1)) {
      return TSRK_ERR_IO;
    }
    logInfo(kComponent, "Upgraded %s to the mapped format", dir.c_str());
  }
  return TSRK_OK;
}

}  // namespace tessark
