#include "api/database.h"

#include "api/data_dir.h"
#include "api/log.h"

namespace tessark {

std::unique_ptr<tsrk_db> openDatabase(const tsrk_config& config) {
  auto db = std::make_unique<tsrk_db>();
  db->config = config;
  db->data_dir = config.data_dir;
  db->config.data_dir = db->data_dir.c_str();
  const std::string& dir = db->data_dir;

  db->chunk_store = std::make_unique<ChunkStore>(joinDataPath(dir, "chunks.bin"));
  db->page_index = std::make_unique<PageIndex>(joinDataPath(dir, "page.bin"));

  // A missing or damaged file leaves its component as its loader left it;
  // each loader reports for itself and the open goes on.
  db->chunk_store->open();
  db->page_index->open();
  return db;
}

bool saveDatabase(const tsrk_db& db) {
  bool ok = true;
  ok &= db.chunk_store->save();
  ok &= db.page_index->save();
  return ok;
}

}  // namespace tessark
