// A delta from another device, read and merged into a populated database
// (arriving chunks embedded and indexed), followed by the calls of a user, a
// save and a close. The text form must also survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "tessark.h"
#include "tessark/sync_delta.h"

namespace {

struct State {
  std::string dir;
  std::map<std::string, std::string> files;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tessark::fuzz;
  const std::string sample = scratchDir("sample-delta");
  buildSampleDatabase(sample);
  state().files = readComponentFiles(sample);
  emptyDir(sample);
  state().dir = scratchDir("delta");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string once = tessark::SyncDelta::deserialize(text).serialize();
  if (tessark::SyncDelta::deserialize(once).serialize() != once) __builtin_trap();

  layFiles(state().dir, state().files);
  tsrk_db* db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  tsrk_sync* sync = tsrk_sync_create(db, "fuzz-device");
  if (sync == nullptr) __builtin_trap();
  tsrk_sync_set_embedder(sync, sharedEmbedder());
  int32_t applied = 0, skipped = 0;
  if (tsrk_sync_apply_delta(sync, text.c_str(), &applied, &skipped) != TSRK_OK) __builtin_trap();
  // Merging the same delta again changes nothing.
  tsrk_sync_apply_delta(sync, text.c_str(), &applied, &skipped);
  tsrk_sync_destroy(sync);
  exerciseDatabase(db);
  tsrk_save(db);
  tsrk_close(db);
  return 0;
}
