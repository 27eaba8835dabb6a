#ifndef TESSARK_API_RESULTS_H_
#define TESSARK_API_RESULTS_H_

#include <string>
#include <vector>

#include "query/query_types.h"
#include "tessark.h"

// A result set owns copies of everything it shows, so it outlives the handle
// that made it. Immutable after creation.
struct tsrk_results {
  std::vector<tessark::QueryResult> rows;
  std::vector<tessark::ScoreParts> parts;  // one per row
  std::string context;
};

#endif  // TESSARK_API_RESULTS_H_
