// One component file of the data directory comes from the fuzzer, the other
// five from a database the library wrote. The directory is inspected and
// verified, opened (the whole open path), used as a user would, saved and
// closed; then the same files are repaired and what the repair left is
// opened. Built once per file name (TESSARK_FUZZ_FILE).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
  const std::string& dir = state().dir;
  state().files[TESSARK_FUZZ_FILE].assign(reinterpret_cast<const char*>(data), size);
  layFiles(dir, state().files);
  std::vector<char> report(1 << 16);
  const auto length = static_cast<int32_t>(report.size());
  tsrk_dir_stats(dir.c_str(), report.data(), length);
  tsrk_dir_verify(dir.c_str(), report.data(), length, nullptr);

  tsrk_db* db = openDatabase(dir);
  if (db == nullptr) __builtin_trap();
  exerciseDatabase(db);
  tsrk_save(db);
  tsrk_close(db);

  // The same files repaired instead, and what the repair leaves must open.
  layFiles(dir, state().files);
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  tsrk_dir_repair(&config, report.data(), length, nullptr);
  db = openDatabase(dir);
  if (db == nullptr) __builtin_trap();
  tsrk_close(db);
  return 0;
}
