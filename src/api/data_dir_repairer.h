#ifndef TESSARK_API_DATA_DIR_REPAIRER_H_
#define TESSARK_API_DATA_DIR_REPAIRER_H_

#include <string>
#include <vector>

#include "api/data_dir_report.h"
#include "tessark.h"

namespace tessark {

// Rebuilds the derived files of a data directory from its chunk store: the
// vector index from the stored embeddings, the page index from the stored
// document and page numbers, and (with enable_kg) the knowledge graph from
// the stored texts. A damaged chunk store, object store or relation file is
// rewritten from what its loader can read of it. Each file is copied to
// "<name>.before-repair" (".1", ".2", ... when that exists) before it is
// replaced; the replacement itself is atomic, as every save.
//
// A chunk store that cannot be read at all (wrong magic or version) leaves
// nothing to rebuild from: then no file is touched. The directory must not be
// open in any handle meanwhile.
class DataDirRepairer {
 public:
  struct Outcome {
    std::vector<std::string> actions;  // one line per file rebuilt, rewritten or left
    DataDirReport after;               // the inspection once the repair is done
  };

  // Throws on unexpected failures (allocation); a file that could not be
  // written is reported among the actions, and by the inspection after.
  static Outcome repair(const tsrk_config& config);
};

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_REPAIRER_H_
