#ifndef TESSARK_TESTS_SUPPORT_DB_MODEL_H_
#define TESSARK_TESTS_SUPPORT_DB_MODEL_H_

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessark.h"

namespace tessark::testing {

// What a database should hold, kept by plain containers: the reference the
// crash and differential tests compare a data directory against. Objects are
// "note"s with explicit ids and one number; relations all share one name.
struct DbModel {
  struct Chunk {
    std::string text;
    uint32_t doc = 0;
    uint32_t page = 0;
    std::vector<float> embedding;
    bool operator==(const Chunk& o) const {
      return text == o.text && doc == o.doc && page == o.page && embedding == o.embedding;
    }
  };

  std::map<uint64_t, Chunk> chunks;
  std::map<uint64_t, uint64_t> objects;  // live id -> its "v"
  std::set<uint64_t> tombstones;
  // Source -> targets of the one relation, in the order added.
  std::map<uint64_t, std::vector<uint64_t>> links;
  uint64_t next_chunk = 1;

  // A reopened store hands out ids after the largest one it loaded.
  void reopened() { next_chunk = chunks.empty() ? 1 : chunks.rbegin()->first + 1; }

  bool operator==(const DbModel& o) const {
    return chunks == o.chunks && objects == o.objects && links == o.links;
  }
  // Short description of where two models first differ, for failure output.
  std::string differenceFrom(const DbModel& o) const;
};

// One operation of a random workload.
struct DbOp {
  enum Kind { kInsert, kRemoveChunk, kPutObject, kRemoveObject, kRelate, kSave } kind;
  uint64_t a = 0;  // chunk id, object id or relation source
  uint64_t b = 0;  // relation target, object value
  DbModel::Chunk chunk;
};

// Deterministic random operations: the same seed over the same model gives
// the same sequence, so a parent can replay what a killed child did.
class DbWorkload {
 public:
  static constexpr uint64_t kObjectIds = 30;
  static constexpr const char* kRelation = "link";

  explicit DbWorkload(uint64_t seed) : rng_(seed) {}

  // Draws the next operation given the model's current state; `save_weight`
  // out of 100 is the chance of a save.
  DbOp next(const DbModel& model, int save_weight = 12);

 private:
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  std::mt19937_64 rng_;
  uint64_t serial_ = 0;
};

// Applies the operation to the model (a save changes nothing there).
void applyToModel(const DbOp& op, DbModel& model);
// Applies it to a database; false when the call did not answer as the model
// expects (a save must succeed).
bool applyToDb(const DbOp& op, tsrk_db* db);
// Everything the model describes, read back through the handle.
DbModel readDb(tsrk_db* db);

// The chunk ids each file of a data directory names, read from the files
// themselves, so that disagreement is seen before open repairs anything.
// Empty when the chunk store, page index, vector index (live nodes) and
// knowledge graph agree; otherwise a description of the first disagreement.
std::string fileDisagreement(const std::string& dir);

}  // namespace tessark::testing

#endif  // TESSARK_TESTS_SUPPORT_DB_MODEL_H_
