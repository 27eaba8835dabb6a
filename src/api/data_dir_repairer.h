#ifndef TESSARK_API_DATA_DIR_REPAIRER_H_
#define TESSARK_API_DATA_DIR_REPAIRER_H_

#include <string>
#include <vector>

#include "api/data_dir_report.h"
#include "embed/hashed_embedder.h"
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
//
// No index is rebuilt from bytes that failed their check. In a damaged chunk
// store, a record whose seal shows a damaged embedding gets it back from the
// vector index file when that copy matches the seal, or is embedded again from
// its intact text when it was embedded from text and an embedder that
// reproduces the stored embeddings is given; a record whose embedding cannot
// be had again is dropped and listed as lost, and one whose text or place is
// damaged is kept as it is, its seal still telling verify so. A record written before seals
// existed, in a file that failed its CRC-32, stays when the embedder reproduces its embedding from
// its text (then it is sealed); otherwise it stays marked unverified, which verify keeps reporting.
class DataDirRepairer {
 public:
  struct Outcome {
    std::vector<std::string> actions;  // one line per file rebuilt, rewritten or left
    std::vector<std::string> lost;     // what could not be restored, one line per kind
    DataDirReport after;               // the inspection once the repair is done
  };

  // Throws on unexpected failures (allocation); a file that could not be
  // written is reported among the actions, and by the inspection after.
  // `embedder` may be null: then no embedding is computed again.
  static Outcome repair(const tsrk_config& config, const HashedEmbedder* embedder);
};

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_REPAIRER_H_
