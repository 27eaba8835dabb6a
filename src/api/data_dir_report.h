#ifndef TESSARK_API_DATA_DIR_REPORT_H_
#define TESSARK_API_DATA_DIR_REPORT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessark {

// What the inspection of a data directory found: one summary per component
// file, the figures of their contents, and every problem as one line of text
// ("<file>: <what is wrong>").
struct DataDirReport {
  struct File {
    std::string name;
    bool present = false;
    uint64_t bytes = 0;
    uint32_t version = 0;
    uint64_t records = 0;     // records, entries, nodes or edges as the file counts them
    bool intact = false;      // present, and every check of the file alone passed
    bool crc_failed = false;  // the file's CRC-32 did not match its records
  };

  std::vector<File> files;  // the six component files, in a fixed order
  std::vector<std::string> problems;

  uint64_t chunks = 0;
  uint64_t documents = 0;  // distinct document numbers among the chunks
  uint64_t pages = 0;      // distinct (document, page) pairs
  int32_t hnsw_m = 0;
  int32_t hnsw_max_m0 = 0;
  int32_t hnsw_ef_construction = 0;
  int32_t hnsw_max_level = -1;
  uint64_t hnsw_live = 0;
  uint64_t hnsw_deleted = 0;
  std::vector<uint64_t> hnsw_nodes_per_level;  // index = a node's top level
  uint64_t page_entries = 0;
  uint64_t entities = 0;
  uint64_t related_entities = 0;
  uint64_t entity_mentions = 0;  // chunk ids over every entity's list
  uint64_t object_tombstones = 0;
  std::map<std::string, uint64_t> objects_by_type;  // live objects
  std::map<std::string, uint64_t> relations_by_name;

  const File* file(const std::string& name) const;
  // "<count> (<the lowest eight ids>, ...)", the form every line naming ids
  // takes; duplicates count once.
  static std::string idList(std::vector<uint64_t> ids);
  bool clean() const { return problems.empty(); }
};

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_REPORT_H_
