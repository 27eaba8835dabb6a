// One component file of the data directory comes from the fuzzer, the other
// five from a database the library wrote. The directory is inspected and
// verified, opened (the whole open path), used as a user would, saved and
// closed; then the same files are repaired and what the repair left is
// opened. Built once per file name (TESSARK_FUZZ_FILE).
//
// The keyword index's file stands alone (nothing else is read from it, and
// the index can always be made again from the chunks), so it goes straight
// to KeywordIndex::load, and whatever loads is searched, changed, saved and
// loaded again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "query/keyword_index.h"
#include "tessark.h"
#include "util/crc32.h"

namespace {

struct State {
  std::string dir;
  std::map<std::string, std::string> files;
};

State& state() {
  static State s;
  return s;
}

constexpr bool kKeywordFile = std::string_view(TESSARK_FUZZ_FILE) == "keywords.bin";

#ifdef TESSARK_FUZZ_FORMAT
constexpr int32_t kFormat = TESSARK_FUZZ_FORMAT;
#else
constexpr int32_t kFormat = TSRK_FORMAT_CLASSIC;
#endif

// The mapped files' header carries a CRC of its own: made good again, so
// that mutations of the counts and sizes reach the checks behind it.
void fixEnvelopeHeader(std::string& bytes) {
  if (kFormat != TSRK_FORMAT_MAPPED || bytes.size() < 64) return;
  const uint32_t crc = tessark::crc32(bytes.data(), 60);
  std::memcpy(&bytes[60], &crc, sizeof crc);
}

void fuzzKeywordFile(const uint8_t* data, size_t size) {
  using tessark::KeywordIndex;
  // Both checksums are made good again, or hardly a mutation would get past
  // them to the checks of what the file means; the unit tests cover the
  // checksums themselves.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kHeader = KeywordIndex::kFileHeaderBytes;
  if (bytes.size() >= kHeader) {
    const uint32_t payload = tessark::crc32(bytes.data() + kHeader, bytes.size() - kHeader);
    std::memcpy(&bytes[kHeader - 8], &payload, sizeof payload);
    const uint32_t header = tessark::crc32(bytes.data(), kHeader - 4);
    std::memcpy(&bytes[kHeader - 4], &header, sizeof header);
  }
  const std::string path = state().dir + "/keywords.bin";
  tessark::fuzz::writeBytes(path, bytes.data(), bytes.size());
  KeywordIndex index;
  if (index.load(path) != KeywordIndex::LoadResult::kLoaded) return;
  const tessark::Bm25Params params;
  std::vector<uint64_t> probes;
  for (const auto& place : index.places()) {
    if (probes.size() < 8) probes.push_back(place.id);
  }
  for (const char* query : {"wolf", "radium institute curie", "a b c d e f g h 1 2 3", "q"}) {
    index.search(query, 20, params, nullptr, probes);
  }
  index.snapshot();
  index.memoryBytes();

  // Chunks of its own next to the loaded ones: new terms and known ones, a
  // page the file may hold, ids it may hold (refused then).
  const char* const kTexts[] = {"wolf hawk wolf", "radium radium institute q", "lynx 1914"};
  std::vector<uint64_t> added;
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t id = i == 0 ? (probes.empty() ? 1 : probes[0]) : (uint64_t{1} << 40) + i;
    if (index.insert(id, kTexts[i], 1, static_cast<uint32_t>(i))) added.push_back(id);
  }
  if (!added.empty() && added.back() == (uint64_t{1} << 40) + 2) {
    if (!index.remove(added.back(), kTexts[2])) __builtin_trap();
  }
  index.search("wolf radium lynx", 20, params, nullptr, probes);

  // The save compacts a copy, which decodes every posting the file gave;
  // what it writes must load as the very same index.
  const std::string again = state().dir + "/again.bin";
  if (!index.save(again)) __builtin_trap();
  KeywordIndex reloaded;
  if (reloaded.load(again) != KeywordIndex::LoadResult::kLoaded) __builtin_trap();
  if (!(reloaded.snapshot() == index.snapshot())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace tessark::fuzz;
  if (kKeywordFile) {
    state().dir = scratchDir(TESSARK_FUZZ_NAME);
    return 0;
  }
  const std::string sample = scratchDir("sample-" TESSARK_FUZZ_NAME);
  buildSampleDatabase(sample, kFormat);
  state().files = readComponentFiles(sample);
  emptyDir(sample);
  state().dir = scratchDir(TESSARK_FUZZ_NAME);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessark::fuzz;
  if (kKeywordFile) {
    fuzzKeywordFile(data, size);
    return 0;
  }
  const std::string& dir = state().dir;
  std::string& file = state().files[TESSARK_FUZZ_FILE];
  file.assign(reinterpret_cast<const char*>(data), size);
  fixEnvelopeHeader(file);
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
