#ifndef TESSARK_OBJECTS_OBJECT_STORE_H_
#define TESSARK_OBJECTS_OBJECT_STORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "objects/json.h"
#include "util/counted_file.h"

namespace tessark {

// One object, identical in memory and in "objects.bin" (all fields
// little-endian). A record starts zero-filled, so unused bytes stay 0.
//
//   offset  size  field
//        0     8  id                 u64
//        8    64  type_name          NUL-terminated, at most 63 bytes
//       72  4096  data               compact JSON text, NUL-terminated, at most 4094 bytes
//     4168     8  created_at         u64, wall-clock ms of the first put
//     4176     8  updated_at         u64, wall-clock ms of the last put or remove
//     4184     8  sync_vector_clock  u64, logical clock of the last synchronised change
//     4192     1  is_deleted         1 for a tombstone, else 0
//     4193     7  reserved           always 0
struct ObjectRecord {
  uint64_t id;
  char type_name[64];
  char data[4096];
  uint64_t created_at;
  uint64_t updated_at;
  uint64_t sync_vector_clock;
  uint8_t is_deleted;
  uint8_t reserved[7];
};

static_assert(sizeof(ObjectRecord) == 4200, "ObjectRecord is the on-disk record");
static_assert(offsetof(ObjectRecord, id) == 0, "id leads the record");
static_assert(offsetof(ObjectRecord, type_name) == 8, "type follows the id");
static_assert(offsetof(ObjectRecord, data) == 72, "data follows the type");
static_assert(offsetof(ObjectRecord, created_at) == 4168, "created_at follows the data");
static_assert(offsetof(ObjectRecord, updated_at) == 4176, "updated_at follows created_at");
static_assert(offsetof(ObjectRecord, sync_vector_clock) == 4184, "clock follows updated_at");
static_assert(offsetof(ObjectRecord, is_deleted) == 4192, "tombstone flag follows the clock");
static_assert(offsetof(ObjectRecord, reserved) == 4193, "reserved bytes close the record");
static_assert(std::is_trivially_copyable_v<ObjectRecord>, "records move as raw bytes");
static_assert(std::is_standard_layout_v<ObjectRecord>, "records move as raw bytes");

// Typed application objects, each kept as the compact text of a JSON value
// in an ObjectRecord, with a type index and per-field value indices over the
// live records, and one file, "objects.bin":
//
//   magic "TSRKOBJ\0" | u32 version 1 | u64 count | count x ObjectRecord | u32 CRC-32
//
// where the CRC covers the record bytes. Removal never erases a record: it
// becomes a tombstone (kept in memory and in the file) so that the removal
// can travel to other devices. Ids are handed out from 1 upward unless an
// object brings its own numeric "id" member.
//
// Type names are cut to their first 63 bytes (and at a NUL byte, where the
// stored name ends) wherever they enter (put, query, getAll, getIdsForType,
// count), so every answer is the same before and after a reload.
//
// Every method is thread-safe: open, put, remove and putRecord take the lock
// exclusively, the rest shared; forEach calls its callback under the shared
// lock, so the callback must not modify the store.
class ObjectStore {
 public:
  static constexpr char kMagic[8] = {'T', 'S', 'R', 'K', 'O', 'B', 'J', '\0'};
  static constexpr uint32_t kVersion = 1;
  // Longest type name kept, and longest compact text an object may have.
  static constexpr std::size_t kMaxTypeBytes = 63;
  static constexpr std::size_t kMaxDataBytes = 4094;
  // "objects.bin" as its one reader (util/counted_file.h) takes it.
  static const CountedFileFormat kFileFormat;
  // The one reader of the records of "objects.bin", for open and verify:
  // calls `fn` with each whole record after the header `in` has read, then
  // gives what finish() found.
  static FileFault readFile(CountedFileReader& in,
                            const std::function<void(const ObjectRecord&)>& fn);

  enum class PutResult {
    kOk,
    kTooLarge,      // the compact text is longer than kMaxDataBytes
    kIdOutOfRange,  // an explicit "id" of 2^64 - 1, which no later id could follow
  };

  ObjectStore();  // no file: open and save do nothing useful
  explicit ObjectStore(std::string path);
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Loads "objects.bin" in place of what the store holds. True with no file
  // (nothing changes) and after a complete load; false for a wrong magic or a
  // header cut short (store unchanged) and for a file cut short among the
  // records, whose complete records are kept, indexed and counted for the
  // next id, and for a version other than 1 (store unchanged: a newer
  // library's file is refused, not misread). The CRC is not verified.
  bool open();

  // Replaces the file atomically; false when it could not be written (the
  // previous file is then untouched). Once the bytes were handed to the file
  // it logs "Saved <n> records", whatever the result; nothing without a path
  // or when the file cannot be created. Concurrent saves are serialised.
  bool save() const;

  // Inserts or replaces an object and returns its id. The id is the value's
  // numeric "id" member when it has one (a record already under that id keeps
  // its created_at), else the next free id. The record is stamped with the
  // next clock (see clock()), so the change travels with the next export.
  // Throws
  // std::invalid_argument where tryPut refuses, and std::overflow_error when
  // no automatic id is left.
  uint64_t put(const std::string& type, const tessark::json& value);

  // As put, but reports a refusal instead of throwing; nothing is stored
  // then and `id` is not written. Running out of automatic ids still throws
  // std::overflow_error.
  PutResult tryPut(const std::string& type, const tessark::json& value, uint64_t& id);

  // The live object with "id" (Unsigned) and "_type" (String) members added
  // when it is an object or null. False for an unknown id, a tombstone, or a
  // text that does not parse.
  bool get(uint64_t id, tessark::json& value) const;

  // Makes the record a tombstone stamped with the next clock, also when it
  // already was one. False only for an unknown id.
  bool remove(uint64_t id);

  // A copy of the record, tombstones included.
  bool getRecord(uint64_t id, ObjectRecord& record) const;
  // Stores the record exactly as given, replacing any record with its id;
  // the clock rises to the record's clock when that is higher.
  void putRecord(const ObjectRecord& record);

  // This device's logical clock: the largest clock of every record stored,
  // merged or stamped since the file was written, recovered from the records
  // at open. Every put, remove and stamp takes the next value, so a change
  // made here always lies above any clock an export has already covered,
  // after a merge of a peer's higher clocks as much as after a restart. At
  // 2^64 - 1 the clock stays there.
  uint64_t clock() const;
  // Advances the clock and stamps the record `id` with it (tombstones too);
  // an unknown id only advances the clock. Returns the new clock.
  uint64_t stamp(uint64_t id);
  // Ids up to `id` are never handed out by put from now on. A merge calls it
  // before writing a peer's records, so a put racing the merge cannot take an
  // id the merge is about to write and lose its object to the peer's record.
  void reserveIds(uint64_t id);
  // Automatic ids are taken from [first, last] from now on: after the
  // largest id already stored in that range, from `first` when it holds
  // none. The default range is [1, 2^64 - 2]. A database gives each device
  // a range of its own, so that objects created on two devices never share
  // an id. Ids outside the range (explicit ones, a peer's) do not move it.
  void setIdRange(uint64_t first, uint64_t last);
  // Every record, tombstones included, in unspecified order.
  void forEach(const std::function<void(const ObjectRecord&)>& fn) const;
  // Live records.
  uint64_t totalCount() const;

  // The live objects of the type whose top-level `field` has the value key
  // `value` (a string's own bytes, or a number's compact text), at most
  // `limit` of them in index order, each with an "id" member.
  std::vector<tessark::json> query(const std::string& type, const std::string& field,
                                   const std::string& value, int32_t limit) const;
  // The live objects of the type after skipping `offset` of them, at most
  // `limit` of them, each with an "id" member.
  std::vector<tessark::json> getAll(const std::string& type, int32_t offset, int32_t limit) const;
  std::vector<uint64_t> getIdsForType(const std::string& type) const;
  uint64_t count(const std::string& type) const;

  uint32_t computeCRC32(const void* data, std::size_t length) const;

  // ---- enumeration, for the listing calls ----
  // The live objects of every type, by type name; a type whose objects are
  // all removed is not listed.
  std::map<std::string, uint64_t> typeCounts() const;
  // True when `id` names a live object (a tombstone is none).
  bool isLive(uint64_t id) const;

 private:
  using IdList = std::vector<uint64_t>;
  using ValueIndex = std::unordered_map<std::string, IdList>;
  using FieldIndex = std::unordered_map<std::string, ValueIndex>;
  using RecordMap = std::unordered_map<uint64_t, ObjectRecord>;
  using TypeIndex = std::unordered_map<std::string, IdList>;
  using TypeFieldIndex = std::unordered_map<std::string, FieldIndex>;

  // The one body of put and tryPut; takes mu_.
  PutResult putImpl(const std::string& type, const tessark::json& value, uint64_t& id);

  // Index maintenance; the caller holds mu_ exclusively.
  void indexRecordLocked(uint64_t id, const std::string& type, const tessark::json& value);
  void removeFromIndicesLocked(uint64_t id, const std::string& type);
  // Raises next_id_ past `id` when `id` lies in the range of automatic ids;
  // past the range's end means exhausted.
  void noteIdLocked(uint64_t id);
  uint64_t nextClockLocked();

  // Indices are built into fresh containers at open and swapped in whole.
  static void indexFields(TypeFieldIndex& fields, uint64_t id, const std::string& type,
                          const tessark::json& value);
  static void buildIndices(const RecordMap& records, TypeIndex& types, TypeFieldIndex& fields);

  std::string path_;
  mutable std::mutex save_mu_;    // Serialises whole saves; taken before mu_.
  mutable std::shared_mutex mu_;  // Guards everything below.
  RecordMap records_;
  TypeIndex type_index_;
  TypeFieldIndex field_index_;
  uint64_t first_id_ = 1;                                        // the range of automatic ids
  uint64_t last_id_ = std::numeric_limits<uint64_t>::max() - 1;  //
  uint64_t next_id_ = 1;  // above last_id_: no automatic id is left
  uint64_t clock_ = 0;    // at least every record's sync_vector_clock
};

}  // namespace tessark

#endif  // TESSARK_OBJECTS_OBJECT_STORE_H_
