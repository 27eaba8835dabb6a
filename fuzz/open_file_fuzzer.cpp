// One component file of the data directory comes from the fuzzer, the other
// five from a database the library wrote. The directory is inspected and
// verified, opened (the whole open path), used as a user would, saved and
// closed; then the same files are repaired and what the repair left is
// opened. Built once per file name (TESSARK_FUZZ_FILE).
//
// The keyword index's file stands alone (nothing else is read from it, and
// the index can always be made again from the chunks), so it goes straight
// to KeywordIndex::load as an open loads it, and whatever loads is searched,
// changed, saved and loaded again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "query/keyword_index.h"
#include "tessark.h"
#include "util/crc32.h"
#include "util/envelope_file.h"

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

// The frame's payload size and both checksums are made good again, or
// hardly a mutation would get past them to what the file means; the unit
// tests cover the frame itself.
void fixWholeEnvelope(std::string& bytes) {
  constexpr std::size_t kHeader = tessark::kEnvelopeHeaderBytes;
  constexpr std::size_t kTrailer = tessark::kEnvelopeTrailerBytes;
  if (bytes.size() < kHeader + kTrailer) return;
  const uint64_t payload = bytes.size() - kHeader - kTrailer;
  std::memcpy(&bytes[16], &payload, sizeof payload);
  const uint32_t payload_crc = tessark::crc32(bytes.data() + kHeader, payload);
  std::memcpy(&bytes[bytes.size() - kTrailer], &payload_crc, sizeof payload_crc);
  const uint32_t header_crc = tessark::crc32(bytes.data(), kHeader - 4);
  std::memcpy(&bytes[kHeader - 4], &header_crc, sizeof header_crc);
}

// The mapped files' header carries a CRC of its own: made good again, so
// that mutations of the counts and sizes reach the checks behind it.
// sync.bin, read whole and checked whole, has its whole frame made good.
void fixEnvelopeHeader(std::string& bytes) {
  if (std::string_view(TESSARK_FUZZ_FILE) == "sync.bin") {
    fixWholeEnvelope(bytes);
    return;
  }
  if (kFormat != TSRK_FORMAT_MAPPED || bytes.size() < 64) return;
  const uint32_t crc = tessark::crc32(bytes.data(), 60);
  std::memcpy(&bytes[60], &crc, sizeof crc);
}

void fuzzKeywordFile(const uint8_t* data, size_t size) {
  using tessark::KeywordIndex;
  using LoadResult = KeywordIndex::LoadResult;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fixWholeEnvelope(bytes);
  const std::string path = state().dir + "/keywords.bin";
  tessark::fuzz::writeBytes(path, bytes.data(), bytes.size());
  // The open's load checks the frame and the counts only, so most of what it
  // takes was never looked at: everything below must hold up all the same.
  // Only what the full load also takes must behave as a sound index does.
  KeywordIndex index;
  if (index.load(path) != LoadResult::kLoaded) return;
  KeywordIndex verified;
  const bool sound = verified.load(path, true) == LoadResult::kLoaded;
  if (sound && !(verified.snapshot() == index.snapshot())) __builtin_trap();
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
  // page the file may hold, ids it may hold (refused then). A change may
  // throw std::logic_error where the file's counts do not add up.
  const auto change = [](auto&& fn) {
    try {
      fn();
    } catch (const std::logic_error&) {
    }
  };
  const char* const kTexts[] = {"wolf hawk wolf", "radium radium institute q", "lynx 1914"};
  std::vector<uint64_t> added;
  for (uint64_t i = 0; i < 3; ++i) {
    const uint64_t id = i == 0 ? (probes.empty() ? 1 : probes[0]) : (uint64_t{1} << 40) + i;
    change([&] {
      if (index.insert(id, kTexts[i], 1, static_cast<uint32_t>(i))) added.push_back(id);
    });
  }
  if (!added.empty() && added.back() == (uint64_t{1} << 40) + 2) {
    bool removed = false;
    change([&] { removed = index.remove(added.back(), kTexts[2]); });
    if (sound && !removed) __builtin_trap();
  }
  // A chunk the file claims, removed with a text of its own: refused unless
  // the text happens to match.
  if (!probes.empty()) change([&] { index.remove(probes.back(), "radium institute"); });
  index.search("wolf radium lynx", 20, params, nullptr, probes);
  index.places();

  // The save compacts a copy, which decodes every posting the file gave;
  // from a sound file, what it writes must pass the full load as the very
  // same index.
  const std::string again = state().dir + "/again.bin";
  bool saved = false;
  change([&] { saved = index.save(again); });
  if (sound && !saved) __builtin_trap();
  if (!saved) return;
  KeywordIndex reloaded;
  const LoadResult result = reloaded.load(again, sound);
  if (sound && (result != LoadResult::kLoaded || !(reloaded.snapshot() == index.snapshot()))) {
    __builtin_trap();
  }
  if (result == LoadResult::kLoaded)
    reloaded.search("wolf radium lynx", 20, params, nullptr, probes);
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
