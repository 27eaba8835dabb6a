/*
 * Builds a sample database through the public API, keeps its files as bytes in memory, and lays
 * them out again so that each run can start from the same directory. A target builds and reads the
 * sample once, then for each input lays the files, opens the directory and puts the open database
 * through a fixed series of calls. The embedder and the list of scratch directories are shared by
 * the whole process. Setup failures throw or abort, while the results of the exercising calls are
 * mostly ignored.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace tessark::fuzz {

namespace {

// Names of both directory formats in one list; readComponentFiles skips those a directory lacks. A
// file not named here is missing from the copy and so from what layFiles writes back.
const char* const kComponentFiles[] = {
    "chunks.bin",    "hnsw.bin",         "page.bin",         "kg.bin",       "objects.bin",
    "relations.bin", "records.bin",      "texts.bin",        "vectors.bin",  "graph.bin",
    "keywords.bin",  "vectors.tail.bin", "records.tail.bin", "entities.bin", "sync.bin"};

// The order matters: buildSampleDatabase puts the first four texts in document 1 and the others in
// document 2, and picks chunks to copy, remove and relate by their index here.
const char* const kSampleTexts[] = {
    "Marie Curie worked at the Radium Institute in Paris with Pierre Curie.",
    "The Radium Institute opened in 1914; its laboratory studied radioactivity.",
    "NASA and the European Space Agency launched the Hubble Space Telescope.",
    "The Hubble Space Telescope observes galaxies in visible and ultraviolet light.",
    "Invoice 42 from Acme Corporation lists three HNSW index licences.",
    "Delivery terms: Acme Corporation ships within 30 days of the order.",
    "Marie Curie won the Nobel Prize in Physics and later in Chemistry.",
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("sample database: ") + what);
}

// Directories made by scratchDir, removed when the process exits normally
// (libFuzzer exits when its time is up; a crash keeps them for a look).
std::vector<fs::path>& scratchDirs() {
  // A local static is built on first use. scratchDir calls this before it registers
  // removeScratchDirs, so at exit the handler runs before the vector is destroyed.
  static std::vector<fs::path> dirs;
  return dirs;
}

void removeScratchDirs() {
  // The error code overload keeps a failed removal from throwing in an exit handler, and the loop
  // goes on to the other directories.
  std::error_code ec;
  for (const fs::path& dir : scratchDirs()) fs::remove_all(dir, ec);
}

}  // namespace

std::string scratchDir(const std::string& name) {
  std::string base;
  if (const char* env = std::getenv("TESSARK_FUZZ_TMP")) {
    base = env;
  } else if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else {
    base = fs::temp_directory_path().string();
  }
  // The process id keeps fuzzers running side by side apart. Within one process the same name
  // gives the same path, so a second call wipes what the first one left there.
  const fs::path dir = fs::path(base) / ("tessark-fuzz-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The list is empty only before the first push, so the handler is registered once.
  if (scratchDirs().empty()) std::atexit(removeScratchDirs);
  scratchDirs().push_back(dir);
  return dir.string();
}

void emptyDir(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

void writeBytes(const std::string& path, const void* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // Aborts rather than returning, since a run on a missing or cut file would test something other
  // than what was asked.
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::string readBytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, with no error; callers that must tell
  // the two apart check that it exists first.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string vocabularyPath() { return std::string(TESSARK_SOURCE_DIR) + "/data/vocab.txt"; }

tsrk_embedder* sharedEmbedder() {
  static tsrk_embedder* embedder = [] {
    tsrk_embedder* e = tsrk_embedder_create("fuzz", vocabularyPath().c_str(), 0);
    if (e == nullptr) std::abort();
    return e;
  }();
  return embedder;
}

tsrk_db* openDatabase(const std::string& dir, int32_t format) {
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  const tsrk_open_options options{sizeof(tsrk_open_options), format};
  return tsrk_open_ex(&config, &options);
}

void buildSampleDatabase(const std::string& dir, int32_t format) {
  tsrk_db* db = openDatabase(dir, format);
  check(db != nullptr, "open");
  tsrk_embedder* embedder = sharedEmbedder();
  std::vector<uint64_t> chunks;
  uint32_t page = 1;
  for (const char* text : kSampleTexts) {
    uint64_t id = 0;
    // Pages keep counting across the documents: 1 to 4 belong to document 1, 5 to 7 to document 2.
    check(tsrk_insert_text(db, embedder, text, page <= 4 ? 1 : 2, page, &id) == TSRK_OK, "insert");
    chunks.push_back(id);
    ++page;
  }
  // A stored copy and a removal leave followers and deleted nodes in the
  // vector index, and holes in the chunk ids.
  check(tsrk_insert_text(db, embedder, kSampleTexts[0], 3, 1, nullptr) == TSRK_OK, "copy");
  // Enough chunks that the one inserted after the first save is within
  // what a mapped save appends.
  check(tsrk_insert_text(db, embedder, kSampleTexts[3], 3, 2, nullptr) == TSRK_OK, "insert");
  // Removes the second text's chunk. The relations below use chunks[4] and chunks[5], which stay.
  check(tsrk_remove_chunk(db, chunks[1]) == TSRK_OK, "remove chunk");

  uint64_t contract = 0, invoice = 0, removed = 0;
  check(tsrk_object_put(db, "contract",
                        "{\"title\":\"Supply\",\"party\":\"Acme\",\"value\":1200,"
                        "\"terms\":[\"30 days\",{\"late\":0.05}],\"signed\":true}",
                        &contract) == TSRK_OK,
        "put");
  check(tsrk_object_put(db, "invoice", "{\"number\":42,\"party\":\"Acme\",\"note\":null}",
                        &invoice) == TSRK_OK,
        "put");
  check(tsrk_object_put(db, "invoice", "{\"number\":43,\"text\":\"caf\\u00e9 \\\"x\\\"\"}",
                        &removed) == TSRK_OK,
        "put");
  check(tsrk_relation_add(db, "sourceDocument", contract, chunks[4]) == TSRK_OK, "relate");
  check(tsrk_relation_add(db, "sourceDocument", chunks[5], contract) == TSRK_OK, "relate");
  check(tsrk_relation_add(db, "billedUnder", invoice, contract) == TSRK_OK, "relate");
  // The object is related before it is removed, so that its removal has an edge to deal with.
  check(tsrk_relation_add(db, "billedUnder", removed, contract) == TSRK_OK, "relate");
  tsrk_sync* sync = tsrk_sync_create(db, "sample-device");
  check(sync != nullptr, "sync");
  check(tsrk_sync_record_mutated(sync, contract) == TSRK_OK, "mutate");
  // The sync handle has to go before its database is closed.
  tsrk_sync_destroy(sync);
  check(tsrk_object_remove(db, removed) == TSRK_OK, "remove object");
  check(tsrk_save(db) == TSRK_OK, "save");
  // A second save of a mapped directory appends the new row and chunk to
  // vectors.tail.bin and records.tail.bin rather than writing vectors.bin
  // and records.bin again.
  check(tsrk_insert_text(db, embedder, "Pierre Curie taught physics in Paris.", 2, 6, nullptr) ==
            TSRK_OK,
        "insert after the save");
  check(tsrk_save(db) == TSRK_OK, "second save");
  tsrk_close(db);
}

std::map<std::string, std::string> readComponentFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : kComponentFiles) {
    const std::string path = dir + "/" + name;
    // Leaving an absent file out is not the same as storing it empty: layFiles would then create a
    // file of zero bytes.
    if (fs::exists(path)) files[name] = readBytes(path);
  }
  return files;
}

void layFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
  // Files saved by the previous run but not in the map would otherwise stay and mix with the fresh
  // ones.
  emptyDir(dir);
  for (const auto& [name, bytes] : files) {
    writeBytes(dir + "/" + name, bytes.data(), bytes.size());
  }
}

// The results are mostly ignored because a damaged database may rightly refuse any of these calls;
// what counts is that they return. The ids are fixed small numbers, so a loaded database may or
// may not hold them.
void exerciseDatabase(tsrk_db* db) {
  tsrk_embedder* embedder = sharedEmbedder();
  tsrk_query_options options;
  tsrk_default_query_options(&options);
  options.use_kg = 1;
  tsrk_query_free(tsrk_query_text_ex(db, embedder, "Marie Curie Radium Institute", &options));
  // The options are reused, so use_kg stays on and this query adds the object filter to it.
  options.object_type = "contract";
  options.object_field = "party";
  options.object_value = "Acme";
  options.ranking = TSRK_RANKING_CLASSIC;
  tsrk_query_free(tsrk_query_text_ex(db, embedder, "delivery terms of Acme", &options));
  tsrk_query_free(tsrk_query_text(db, embedder, "Hubble galaxies", 3, 1));

  uint64_t id = 0;
  tsrk_insert_text(db, embedder, "Pierre Curie measured radium at the Institute.", 1, 2, &id);
  tsrk_remove_chunk(db, 1);
  tsrk_query_free(tsrk_query_text(db, embedder, "Pierre Curie radium", 5, 1));

  char buffer[8192];
  tsrk_object_get(db, 1, buffer, sizeof buffer);
  tsrk_object_query(db, "invoice", "party", "Acme", buffer, sizeof buffer, 10);
  tsrk_object_query(db, "contract", nullptr, nullptr, buffer, sizeof buffer, 10);
  uint64_t targets[16];
  // Goes in as the room in targets and comes back as the number found.
  int32_t count = 16;
  tsrk_relation_get_targets(db, "sourceDocument", 1, targets, &count);
  tsrk_object_remove(db, 2);
  tsrk_relation_add(db, "cites", 3, 4);
  tsrk_relation_remove(db, "cites", 3, 4);

  tsrk_sync* sync = tsrk_sync_create(db, "fuzz-device");
  if (sync != nullptr) {
    std::vector<char> delta(1 << 16);
    // Taken before the merge below, so the last export asks only for what is newer than this
    // clock.
    const uint64_t mark = tsrk_sync_current_clock(sync);
    if (tsrk_sync_export_delta(sync, 0, delta.data(), static_cast<int32_t>(delta.size())) ==
        TSRK_OK) {
      // Its own delta merged back changes nothing it holds.
      tsrk_sync_apply_delta(sync, delta.data(), nullptr, nullptr);
    }
    tsrk_sync_export_delta(sync, mark, delta.data(), static_cast<int32_t>(delta.size()));
    tsrk_sync_destroy(sync);
  }
}

}  // namespace tessark::fuzz
