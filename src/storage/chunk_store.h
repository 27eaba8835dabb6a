#ifndef TESSARK_STORAGE_CHUNK_STORE_H_
#define TESSARK_STORAGE_CHUNK_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/common.h"
#include "util/counted_file.h"

namespace tessark {

class ChunkFiles;
class VectorSet;

// One chunk, identical in memory and in "chunks.bin" (all fields little-endian):
//
//   offset  size  field
//        0     8  id                u64, assigned by ChunkStore::put, never 0
//        8   512  text              NUL-terminated, at most 511 bytes, zero-padded
//      520  1536  embedding         384 x f32
//     2056     4  doc_id            u32, chosen by the caller
//     2060     4  page_number       u32, chosen by the caller
//     2064     8  insert_timestamp  i64, wall-clock ms since the Unix epoch
//     2072     4  text_crc          u32 CRC-32 of the 512 text bytes      } the record's seal,
//     2076     4  embedding_crc     u32 CRC-32 of the 1536 embedding bytes } set by put when
//     2080     4  place_crc         u32 CRC-32 of id, doc_id, page_number  } flags holds
//                                   and insert_timestamp                   } kSealed
//     2084     1  flags             ChunkStore::kSealed | kEmbeddedFromText | kUnverified
//     2085     3  reserved          kept byte for byte, never interpreted
//
// Records written before the seal existed have zeros in those 16 bytes, and
// older libraries keep the seal byte for byte, so every file stays readable
// both ways. The seal lets verify and repair tell which record of a file
// that failed its CRC-32 was damaged, and which part of it.
struct ChunkNode {
  uint64_t id;
  char text[512];
  float embedding[kEmbeddingDim];
  uint32_t doc_id;
  uint32_t page_number;
  int64_t insert_timestamp;
  uint32_t text_crc;
  uint32_t embedding_crc;
  uint32_t place_crc;
  uint8_t flags;
  uint8_t reserved[3];
};

static_assert(sizeof(ChunkNode) == 2088, "ChunkNode is the on-disk record");
static_assert(offsetof(ChunkNode, id) == 0, "id leads the record");
static_assert(offsetof(ChunkNode, text) == 8, "text follows the id");
static_assert(offsetof(ChunkNode, embedding) == 520, "embedding follows the text");
static_assert(offsetof(ChunkNode, doc_id) == 2056, "doc_id follows the embedding");
static_assert(offsetof(ChunkNode, page_number) == 2060, "page_number follows doc_id");
static_assert(offsetof(ChunkNode, insert_timestamp) == 2064, "timestamp follows the page");
static_assert(offsetof(ChunkNode, text_crc) == 2072, "the seal follows the timestamp");
static_assert(offsetof(ChunkNode, embedding_crc) == 2076, "embedding CRC follows the text CRC");
static_assert(offsetof(ChunkNode, place_crc) == 2080, "place CRC follows the embedding CRC");
static_assert(offsetof(ChunkNode, flags) == 2084, "flags follow the seal's CRCs");
static_assert(offsetof(ChunkNode, reserved) == 2085, "reserved bytes close the record");
static_assert(std::is_trivially_copyable_v<ChunkNode>, "records move as raw bytes");
static_assert(std::is_standard_layout_v<ChunkNode>, "records move as raw bytes");

// The system of record for text chunks: every chunk lives here in memory,
// keyed by the id this store hands out (1, 2, ...; never reused, except that
// clear() starts again from 1), and persists to one file, "chunks.bin":
//
//   magic "TSRKCHK\0" | u32 version 1 | u64 count | count x ChunkNode | u32 CRC-32
//
// where the CRC covers the record bytes only. Every method is thread-safe:
// open/put/remove/clear take the lock exclusively, the rest shared.
class ChunkStore {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'C', 'H', 'K', '\0'};
  static constexpr uint32_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 20;
  // "chunks.bin" as its one reader (util/counted_file.h) takes it, for the
  // open and for verify.
  static const CountedFileFormat kFileFormat;

  // ChunkNode::flags.
  static constexpr uint8_t kSealed = 1;            // the three seal CRCs are set
  static constexpr uint8_t kEmbeddedFromText = 2;  // the hashed embedder's vector of the text
  static constexpr uint8_t kUnverified = 4;        // kept by a repair without proof it is intact

  // What a record's seal says of it.
  struct SealCheck {
    bool sealed = false;  // false: written before seals, nothing is known
    bool text_ok = true;
    bool embedding_ok = true;
    bool place_ok = true;
    bool intact() const { return text_ok && embedding_ok && place_ok; }
  };
  // Sets the three CRCs and kSealed; the other flags stay.
  static void seal(ChunkNode& node);
  static SealCheck checkSeal(const ChunkNode& node);
  static uint32_t placeCrc(const ChunkNode& node);

  // Without a path, open() succeeds at once and save() fails.
  ChunkStore();
  explicit ChunkStore(std::string path);

  // Loads the file, replacing the chunks in memory. A missing file is not an
  // error (true, memory kept). False for a file that is shorter than its
  // header, has a wrong magic or version (memory kept), or ends inside its
  // records (the complete records before that point are kept). A CRC
  // mismatch is logged but the file still loads; when the CRC matches,
  // records written before seals existed are sealed.
  bool open();

  // Writes every chunk to the file through an atomic replacement: on false the
  // previous file is still in place and intact.
  bool save() const;

  // Stores a copy under a fresh id, stamped with the current time and
  // sealed; the given record's id, timestamp, seal and kUnverified flag are
  // ignored (kEmbeddedFromText is kept). Returns the new id.
  uint64_t put(const ChunkNode& node);

  // Overwrites the stored record of node.id with `node` byte for byte, seal
  // and timestamp included (a repair mending a record in place); false if
  // the id is unknown.
  bool restore(const ChunkNode& node);

  // Copies the record into `out`; false (out untouched) if the id is unknown.
  bool get(uint64_t id, ChunkNode& out) const;

  // Calls `fn` with the stored record, under the shared lock, without copying
  // it: a reader that needs a few fields leaves the rest (the embedding is
  // three quarters of a record) untouched. False if the id is unknown. `fn`
  // must not call back into this store.
  bool read(uint64_t id, const std::function<void(const ChunkNode&)>& fn) const;
  bool remove(uint64_t id);
  std::size_t size() const;

  // Calls `fn` once per chunk in unspecified order with the shared lock held:
  // `fn` must not call back into this store.
  void forEach(const std::function<void(const ChunkNode&)>& fn) const;
  std::vector<uint64_t> getAllIds() const;

  // Drops every chunk; the next put returns 1 again.
  bool clear();

  uint32_t computeCRC32(const void* data, std::size_t length) const;

  // The mapped directory format (storage/chunk_files.h): the chunks of
  // "records.bin" and "texts.bin", their embeddings in "vectors.bin", are
  // read in place; chunks put, restored or removed after the open live in
  // memory beside them until the next save writes the files anew.
  enum class MappedOpen {
    kMissing,  // no record file: the store is left as it was
    kOk,
    kRefused,  // logged; the store is left as it was
  };
  // Replaces the store by the files' chunks; with `full` every checksum is
  // checked too.
  MappedOpen openMapped(const std::string& records_path, const std::string& texts_path,
                        const std::string& vectors_path, bool full);
  // Writes "records.bin" and "texts.bin" of every chunk, whose embeddings
  // are the rows `rows` names: (chunk id, row) ascending by id, as the vector
  // index's liveSlots() gives them, with the save stamp of the vector file
  // written beside them. False, with nothing written, when a chunk has no
  // row there.
  //
  // When the "records.bin" on disk is the one this store reads, its
  // records keep their rows, and what changed since is small (the chunks it
  // does not hold at most 1/kTailShare of it, those it holds that are gone
  // at most 1/kGoneShare), only the change goes, to "records.tail.bin"
  // (storage/chunk_files.h). Call mappedSaveCommitted once the save's files
  // are in place or dropped.
  bool saveMapped(const std::string& records_path, const std::string& texts_path,
                  const std::vector<std::pair<uint64_t, uint32_t>>& rows, uint64_t stamp) const;
  // After a save that wrote the base files, the store reads them in place
  // (when nothing changed since the save), so that later saves append.
  void mappedSaveCommitted(const std::string& records_path, const std::string& texts_path,
                           const std::string& vectors_path, bool committed);
  static constexpr std::size_t kTailShare = 8;
  static constexpr std::size_t kGoneShare = 4;
  // The save stamp of the files the last openMapped read; 0 without them.
  uint64_t stamp() const;
  // The rows of the files it reads (copies share their mappings); none
  // without them.
  VectorSet mappedRows() const;

 private:
  // Records live in fixed slabs of kSlabRecords so that a load reads whole
  // runs of records straight from the file into place, and growth never
  // moves a record. A slot is live when `slots_` maps its record's id to it.
  static constexpr std::size_t kSlabRecords = 512;
  // Slabs are left uninitialised: every slot is written whole (by put or by a
  // load) before it is first read, and zeroing would touch every page twice.
  struct SlabDeleter {
    void operator()(ChunkNode* slab) const;
  };
  using Slab = std::unique_ptr<ChunkNode[], SlabDeleter>;
  static Slab newSlab();

  ChunkNode& slotLocked(uint32_t slot) const {
    return slabs_[slot / kSlabRecords][slot % kSlabRecords];
  }
  bool liveLocked(uint32_t slot) const;
  uint32_t allocateSlotLocked();
  // Points `id` at `slot`, releasing the slot it held before.
  void bindLocked(uint64_t id, uint32_t slot);
  void clearLocked();

  std::string path_;
  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards everything below.
  std::vector<Slab> slabs_;
  std::size_t used_slots_ = 0;                    // slots handed out so far, live or freed
  std::vector<uint32_t> free_slots_;              // freed slots, reused before new ones
  std::unordered_map<uint64_t, uint32_t> slots_;  // id -> slot of its record
  // The mapped files of the last openMapped, if any. A base record is live
  // unless its bit in base_gone_ is set: removed, or restored into a slot.
  std::shared_ptr<const ChunkFiles> base_;
  std::vector<uint64_t> base_gone_;
  std::size_t base_live_ = 0;
  bool baseLiveLocked(int64_t index) const {
    return index >= 0 && !((base_gone_[static_cast<std::size_t>(index) / 64] >> (index % 64)) & 1);
  }
  void dropBaseLocked(int64_t index);
  // Whether a save may leave the base file on disk as it is and write a
  // tail of `tail` chunks (see saveMapped).
  bool tailAppendableLocked(const std::string& records_path,
                            const std::vector<std::pair<uint64_t, uint32_t>>& rows,
                            std::size_t tail) const;
  // Whether the last saveMapped wrote the base files, and the changes
  // counted then (save_mu_); whether a tail beside them may be removed: not
  // after the files were refused, when it is a repair's to read (mu_).
  mutable bool pending_full_ = false;
  mutable uint64_t pending_changes_ = 0;
  bool tail_owned_ = true;
  uint64_t changes_ = 0;  // every call that changes the chunks counts one
  uint64_t next_id_ = 1;
};

}  // namespace tessark

#endif  // TESSARK_STORAGE_CHUNK_STORE_H_
