/*
 * Runs the compact command: it refuses a damaged directory, reads the slot counts, has the library
 * compact the index, then reads the counts again and prints the difference. Both counts come from
 * the directory, not from the open database.
 */
#include <cstdio>
#include <string>
#include <utility>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark compact --db DIR\n"
    "\n"
    "Rebuilds the vector index without the slots that removed and re-ingested\n"
    "chunks left behind, and saves. A save does this by itself once they pass\n"
    "half of an index of up to 10,000 chunks. Removals of objects, relations and\n"
    "chunks are kept:\n"
    "another device may not have them yet.\n";

// The vector index's live and deleted slots, as stats tells them.
std::pair<uint64_t, uint64_t> slots(const std::string& dir) {
  const Json stats = parseJson(dirCall(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_stats(dir.c_str(), buffer, length);
  }));
  const Json* hnsw = findMember(stats, "hnsw");
  // Stats without an index count as no slots.
  if (hnsw == nullptr) return {0, 0};
  return {unsignedMember(*hnsw, "live"), unsignedMember(*hnsw, "deleted_slots")};
}

}  // namespace

int runCompact(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!args.positional().empty()) throw UsageError("compact takes no positional arguments");
  const std::string dir = args.required("db");
  // Comes before the open, so a damaged directory is not rewritten.
  requireUndamaged(dir);
  const auto before = slots(dir);
  {
    // The block closes the database before the second count. Closing does not save, so the result
    // rests on what tsrk_compact itself writes.
    Database db(dir, DirMode::kExisting);
    check(tsrk_compact(db.get()), "compacting " + dir + " failed");
  }
  const auto after = slots(dir);
  // With 120 deleted slots before and 0 after, this reports 120 dropped.
  std::printf("%s: %llu chunks in the vector index, %llu deleted slots dropped\n", dir.c_str(),
              static_cast<unsigned long long>(after.first),
              static_cast<unsigned long long>(before.second - after.second));
  return 0;
}

}  // namespace tessark::cli
