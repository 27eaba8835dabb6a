#include "api/data_dir_repairer.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "api/data_dir.h"
#include "api/data_dir_inspector.h"
#include "objects/relation_index.h"
#include "tessark/chunk_store.h"
#include "tessark/hnsw_index.h"
#include "tessark/kg_extractor.h"
#include "tessark/knowledge_graph.h"
#include "tessark/object_store.h"
#include "tessark/page_index.h"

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

}  // namespace

DataDirRepairer::Outcome DataDirRepairer::repair(const tsrk_config& config) {
  const std::string dir = config.data_dir;
  Outcome outcome;
  // An interrupted save is finished or dropped first: its journal would
  // otherwise put that save's files back over the repaired ones at the next
  // open.
  tidyDataDir(dir);
  const DataDirReport before = DataDirInspector::inspect(dir);
  auto damaged = [&](const char* name) {
    const DataDirReport::File* file = before.file(name);
    return file != nullptr && file->present && !file->intact;
  };

  ChunkStore chunks(joinDataPath(dir, "chunks.bin"));
  chunks.open();
  if (damaged("chunks.bin") && chunks.size() == 0) {
    outcome.actions.push_back(
        "chunks.bin: nothing in it can be read, so nothing can be rebuilt; every file was left "
        "as it is");
    outcome.after = before;
    return outcome;
  }
  if (damaged("chunks.bin")) {
    const std::string copy = keepCopy(dir, "chunks.bin");
    const bool ok = chunks.save();
    outcome.actions.push_back("chunks.bin: rewritten with the " + std::to_string(chunks.size()) +
                              " chunks that could be read" + kept(copy) + saved(ok));
  }

  std::vector<uint64_t> ids = chunks.getAllIds();
  std::sort(ids.begin(), ids.end());

  {
    HNSWIndex hnsw(joinDataPath(dir, "hnsw.bin"), config.hnsw_m, config.hnsw_ef_construction,
                   config.hnsw_ef_search);
    hnsw.reserve(ids.size());
    for (uint64_t id : ids) {
      chunks.read(id, [&](const ChunkNode& node) { hnsw.insert(id, node.embedding); });
    }
    const std::string copy = keepCopy(dir, "hnsw.bin");
    const bool ok = hnsw.save();
    outcome.actions.push_back("hnsw.bin: rebuilt from " + std::to_string(ids.size()) + " chunks" +
                              kept(copy) + saved(ok));
  }
  {
    PageIndex pages(joinDataPath(dir, "page.bin"));
    for (uint64_t id : ids) {
      chunks.read(id,
                  [&](const ChunkNode& node) { pages.insert(id, node.doc_id, node.page_number); });
    }
    const std::string copy = keepCopy(dir, "page.bin");
    const bool ok = pages.save();
    outcome.actions.push_back("page.bin: rebuilt from " + std::to_string(ids.size()) + " chunks" +
                              kept(copy) + saved(ok));
  }
  {
    KnowledgeGraph graph(joinDataPath(dir, "kg.bin"));
    if (config.enable_kg != 0) {
      KGExtractor extractor;
      std::string text;
      for (uint64_t id : ids) {
        chunks.read(id, [&](const ChunkNode& node) { text = node.text; });
        graph.addChunkEntities(id, extractor.extract(text));
      }
    }
    const std::string copy = keepCopy(dir, "kg.bin");
    const bool ok = graph.save();
    outcome.actions.push_back("kg.bin: rebuilt from the stored texts" + kept(copy) + saved(ok));
  }
  if (damaged("objects.bin")) {
    ObjectStore objects(joinDataPath(dir, "objects.bin"));
    objects.open();
    const std::string copy = keepCopy(dir, "objects.bin");
    const bool ok = objects.save();
    outcome.actions.push_back("objects.bin: rewritten with the " +
                              std::to_string(objects.totalCount()) +
                              " live objects that could be read" + kept(copy) + saved(ok));
  }
  if (damaged("relations.bin")) {
    RelationIndex relations;
    const std::string path = joinDataPath(dir, "relations.bin");
    relations.load(path);
    const std::string copy = keepCopy(dir, "relations.bin");
    const bool ok = relations.save(path);
    outcome.actions.push_back("relations.bin: rewritten with the " +
                              std::to_string(relations.edgeCount()) + " edges that could be read" +
                              kept(copy) + saved(ok));
  }
  outcome.after = DataDirInspector::inspect(dir);
  return outcome;
}

}  // namespace tessark
