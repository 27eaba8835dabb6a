#ifndef TESSARK_API_DATA_DIR_INSPECTOR_H_
#define TESSARK_API_DATA_DIR_INSPECTOR_H_

#include <string>

#include "api/data_dir_report.h"

namespace tessark {

// Reads the six component files of a data directory straight from disk,
// without loading them into components, and checks what a loader would
// trust: magic and version, every count against the bytes present, the
// CRC-32 where the file carries one, neighbour indices and budgets of the
// vector index, and the agreement between files (every chunk live in the
// vector index with the same embedding and in the page index with the same
// page, and nothing in those two or in the knowledge graph that is not a
// chunk). A missing file is an empty component, as for the loaders, except
// that a chunk store whose indexes are missing is a problem.
//
// Memory grows with the number of chunks (a few words each), not with the
// size of the files. Holds no state; safe from any thread, but a directory
// being saved meanwhile may be seen half old, half new.
class DataDirInspector {
 public:
  static DataDirReport inspect(const std::string& data_dir);

  // The figures of a report as one JSON text (see tsrk_dir_stats).
  static std::string statsJson(const DataDirReport& report);
};

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_INSPECTOR_H_
