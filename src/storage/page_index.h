#ifndef TESSARK_STORAGE_PAGE_INDEX_H_
#define TESSARK_STORAGE_PAGE_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/counted_file.h"

namespace tessark {

// Where each chunk came from: chunk id -> (doc_id, page_number), plus each
// document's list of chunk ids. The ranker asks it how close two chunks sit in
// their source document. Persists to "page.bin":
//
//   magic "TSRKPAG\0" | u32 version 1 | u64 count | count x {u64 chunk, u32 doc,
//   u32 page} | u32 CRC-32 of the entries
//
// Document lists are not stored; open() rebuilds them in ascending page order.
// Thread-safe: open/insert/remove/clear exclusive, everything else shared.
class PageIndex {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'P', 'A', 'G', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 20;
  static constexpr std::size_t kEntryBytes = 16;
  // "page.bin" as its one reader (util/counted_file.h) takes it.
  static const CountedFileFormat kFileFormat;

  PageIndex();
  explicit PageIndex(std::string path);

  // A missing file is not an error (true, memory kept). False for a file
  // shorter than its header, with a wrong magic or version (memory kept), or
  // one that ends inside its entries (the complete entries before that point
  // are kept, their lists unsorted). The CRC is written but not checked.
  bool open();

  // Atomic replacement of the file; on false the previous file is intact.
  bool save() const;

  // Records the chunk and appends it to its document's list. The list is not
  // searched first: a chunk inserted twice is listed twice.
  void insert(uint64_t chunk_id, uint32_t doc_id, uint32_t page_number);

  // True and both outputs set if the chunk has an entry; outputs untouched
  // otherwise.
  bool getPage(uint64_t chunk_id, uint32_t& doc_id, uint32_t& page_number) const;

  // Copy of the document's chunk ids in stored order; empty if none.
  std::vector<uint64_t> getChunksForDoc(uint32_t doc_id) const;

  // 1 / (page distance + 1) for two chunks of one document, 0 when either is
  // unknown or they belong to different documents.
  float computePageProximity(uint64_t a, uint64_t b) const;

  bool remove(uint64_t chunk_id);
  void clear();

  uint32_t computeCRC32(const void* data, std::size_t length) const;

  // Where a directory keeps no page file: the entries come from `source`
  // when a call first needs them (every method but open and save), so that
  // an open never builds maps a query may not use.
  struct Entry {
    uint64_t chunk_id;
    uint32_t doc_id;
    uint32_t page_number;
  };
  void fillOnFirstUse(std::function<std::vector<Entry>()> source);

  // The one reader of the entries of "page.bin", for open and verify: calls
  // `fn` with each whole entry after the header `in` has read, then gives
  // what finish() found (a cut-short file names the first entry missing).
  static FileFault readFile(CountedFileReader& in, const std::function<void(const Entry&)>& fn);

 private:
  // Runs the deferred fill, if one is pending.
  void ensureFilled() const;

  std::string path_;
  std::function<std::vector<Entry>()> source_;  // the pending fill; guarded by mu_
  mutable std::atomic<bool> pending_{false};
  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards both maps.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> entries_;
  std::unordered_map<uint32_t, std::vector<uint64_t>> doc_chunks_;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_PAGE_INDEX_H_
