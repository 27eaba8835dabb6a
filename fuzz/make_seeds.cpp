// Writes the seed corpus of every fuzz target into OUT/<target>/, from files
// and texts the library itself writes: usage: fuzz_make_seeds OUT
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "query/keyword_index.h"
#include "storage/chunk_store.h"
#include "tessark.h"

namespace fs = std::filesystem;
using namespace tessark::fuzz;

namespace {

// Writing the same target and name twice replaces the first seed, so names must differ within a
// target.
void seed(const fs::path& out, const std::string& target, const std::string& name,
          const std::string& bytes) {
  fs::create_directories(out / target);
  writeBytes((out / target / name).string(), bytes.data(), bytes.size());
}

// The fourth text mixes lone bytes such as \xe9, which are not valid UTF-8, with the valid pair
// \xc3\xa9. The keyword index below uses the texts as chunks 1 to 5.
const char* const kTexts[] = {
    "Marie Curie worked at the Radium Institute in Paris with Pierre Curie.",
    "NASA and the ESA launched the Hubble Space Telescope in 1990. It still works!",
    "Invoice 42 from Acme Corporation: three HNSW licences, due in 30 days.",
    "r\xe9sum\xe9 na\xefve caf\xe9 \xc3\xa9t\xc3\xa9 -- don't stop; e-mail @ 10:30?",
    "unaffable unbelievable ##ing [UNK] [CLS] supercalifragilisticexpialidocious",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const std::string sample = scratchDir("seeds-sample");
  const std::string empty = scratchDir("seeds-empty");
  buildSampleDatabase(sample);
  tsrk_close(openDatabase(empty));

  for (const auto& [name, bytes] : readComponentFiles(sample)) {
    // Cuts at the first dot: chunks.bin seeds open_chunks.
    const std::string target = "open_" + name.substr(0, name.find('.'));
    seed(out, target, "sample", bytes);
  }
  for (const auto& [name, bytes] : readComponentFiles(empty)) {
    const std::string target = "open_" + name.substr(0, name.find('.'));
    seed(out, target, "empty", bytes);
  }
  // The mapped format's files, of the same sample and of an empty directory.
  const std::string mapped = scratchDir("seeds-mapped");
  const std::string mapped_empty = scratchDir("seeds-mapped-empty");
  buildSampleDatabase(mapped, TSRK_FORMAT_MAPPED);
  tsrk_close(openDatabase(mapped_empty, TSRK_FORMAT_MAPPED));
  for (const char* name : {"records.bin", "texts.bin", "vectors.bin", "graph.bin",
                           "vectors.tail.bin", "records.tail.bin", "entities.bin"}) {
    // Cuts at the last dot here, then turns the others into underscores: vectors.tail.bin gives
    // open_vectors_tail. Cutting at the first would give open_vectors, and the tail's seed would
    // replace that of vectors.bin.
    std::string target = "open_" + std::string(name).substr(0, std::string(name).rfind('.'));
    std::replace(target.begin(), target.end(), '.', '_');
    seed(out, target, "sample", readBytes(mapped + "/" + name));
    // A file the empty directory does not have reads as an empty string, so its seed is a file of
    // zero bytes.
    seed(out, target, "empty", readBytes(mapped_empty + "/" + name));
  }

  // The keyword index of the sample's chunks, one whose removals freed a
  // page and whose later inserts reused it, and one that never held a chunk.
  {
    tessark::ChunkStore store(sample + "/chunks.bin");
    tessark::KeywordIndex rebuilt;
    if (store.open()) rebuilt.rebuild(store);
    tessark::KeywordIndex churned;
    for (uint64_t id = 1; id <= 5; ++id) {
      // Ids start at 1 and the texts at 0; odd ids go to document 1, even ones to document 0.
      churned.insert(id, kTexts[id - 1], static_cast<uint32_t>(id % 2), 1);
    }
    // The removal is given the same text the chunk was inserted with.
    churned.remove(2, kTexts[1]);
    churned.remove(4, kTexts[3]);
    churned.insert(9, "wolf hawk wolf bear 1990", 2, 1);
    const tessark::KeywordIndex empty_index;
    const std::string path = scratchDir("seeds-keywords") + "/keywords.bin";
    const std::pair<const char*, const tessark::KeywordIndex*> kIndexes[] = {
        {"rebuilt", &rebuilt}, {"churned", &churned}, {"empty", &empty_index}};
    for (const auto& [name, index] : kIndexes) {
      // The three indexes share one path, so each is read back before the next save overwrites it.
      if (index->save(path)) seed(out, "open_keywords", name, readBytes(path));
    }
  }

  tsrk_db* db = openDatabase(sample);
  tsrk_sync* sync = tsrk_sync_create(db, "seed-device");
  std::vector<char> buffer(1 << 16);
  const int32_t length = static_cast<int32_t>(buffer.size());
  // Since clock 0 means the whole history; the export since 1 below leaves out the earliest
  // changes.
  if (tsrk_sync_export_delta(sync, 0, buffer.data(), length) == TSRK_OK) {
    // Passed as a C string, so the seed ends at the terminating zero and not at the end of the 64
    // KiB buffer.
    seed(out, "delta", "full", buffer.data());
    seed(out, "json", "delta", buffer.data());
  }
  if (tsrk_sync_export_delta(sync, 1, buffer.data(), length) == TSRK_OK) {
    seed(out, "delta", "since-1", buffer.data());
  }
  for (uint64_t id = 1; id <= 3; ++id) {
    // An id without a live object gives no seed.
    if (tsrk_object_get(db, id, buffer.data(), length) == TSRK_OK) {
      seed(out, "json", "object-" + std::to_string(id), buffer.data());
    }
  }
  if (tsrk_object_query(db, "invoice", nullptr, nullptr, buffer.data(), length, 10) == TSRK_OK) {
    seed(out, "json", "query", buffer.data());
  }
  tsrk_sync_destroy(sync);
  tsrk_close(db);
  // Holds the largest unsigned and the smallest signed 64-bit integer, the edges of the integer
  // kinds.
  seed(out, "json", "numbers", "[0,-1,18446744073709551615,-9223372036854775808,1.5e300,2.5e-3]");
  seed(out, "json", "escapes", "{\"a\\\"b\":\"\\u00e9\\n\\t\\\\\",\"\":[[],{},null,true,false]}");

  // The vocabulary's head: special tokens, word pieces and whole words.
  const std::string vocab = readBytes(vocabularyPath());
  std::size_t cut = 0;
  for (int line = 0; line < 1200 && cut != std::string::npos; ++line) {
    // Each pass moves cut to the next newline, so the seed is the first 1200 lines without the
    // last newline. In a shorter file cut becomes npos, and substr then takes everything.
    cut = vocab.find('\n', cut + 1);
  }
  seed(out, "vocab", "head", vocab.substr(0, cut));
  // Carriage returns, trailing blanks and an empty line, which the shipped file's head may not
  // show.
  seed(out, "vocab", "crlf", "[PAD]\r\n[UNK]\r\nhello\r\n##s \r\n\r\nworld\t\r\n");

  int n = 0;
  for (const char* text : kTexts) {
    // The same name, text-0 to text-4, serves three targets, whose directories keep the copies
    // apart.
    const std::string name = "text-" + std::to_string(n++);
    seed(out, "embed", name, text);
    seed(out, "extract", name, text);
    seed(out, "c_api", name, text);
  }
  return 0;
}
