// One component file of the data directory comes from the fuzzer, the other
// five from a database the library wrote; the whole open path runs, then the
// calls of a user, a save and a close. Built once per file name
// (TESSARK_FUZZ_FILE).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "tessark.h"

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
  const std::string sample = scratchDir("sample-" TESSARK_FUZZ_NAME);
  buildSampleDatabase(sample);
  state().files = readComponentFiles(sample);
  emptyDir(sample);
  state().dir = scratchDir(TESSARK_FUZZ_NAME);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  state().files[TESSARK_FUZZ_FILE].assign(reinterpret_cast<const char*>(data), size);
  layFiles(state().dir, state().files);
  tsrk_db* db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  exerciseDatabase(db);
  tsrk_save(db);
  tsrk_close(db);
  // What the library saved must open again as well.
  db = openDatabase(state().dir);
  if (db == nullptr) __builtin_trap();
  tsrk_close(db);
  return 0;
}
