/*
 * Prints what one data directory holds. runStats takes the options, has the library write its
 * report as JSON text through dirCall, and then goes one of two ways: with --json the text is
 * echoed as received, otherwise it is parsed and printStats lays it out as a table and summary
 * lines. printStats reads the report only through the lookups of json_fields.h, so a section that
 * is absent shows as zero or blank instead of stopping the command.
 */
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark stats --db DIR [--json]\n"
    "\n"
    "Counts and sizes of every file of the data directory: chunks, documents and\n"
    "pages; vector index levels and deleted slots; page entries; entities;\n"
    "objects by type; relations by name. Reads the files, never writes them.\n"
    "\n"
    "  --db DIR   data directory\n"
    "  --json     the figures as one JSON document\n";

// One decimal in the largest unit that fits, MiB being the last: 1536 gives "1.5 KiB" and 5 GiB
// gives "5120.0 MiB", which just fills the table's 10 columns. Below 1024 the count is exact.
std::string bytesText(uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else if (bytes >= 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return text;
}

// A number's text as JSON writes it ("" for a missing one).
std::string numberText(const Json* value) {
  return value != nullptr && value->is_number() ? dumpJson(*value) : "";
}

void printStats(const Json& stats) {
  std::printf("%-14s %10s %10s  %s\n", "file", "bytes", "records", "state");
  if (const Json* files = findMember(stats, "files"); files != nullptr && files->is_array()) {
    for (const Json& f : *files) {
      const Json* present = findMember(f, "present");
      const Json* intact = findMember(f, "intact");
      // The order of the tests matters: a file not marked present is "missing (empty)" whatever
      // `intact` says, and a present one is "ok" only when `intact` is there and true. The
      // temporary strings behind c_str() live until printf returns.
      std::printf("%-14s %10s %10llu  %s\n", stringMember(f, "name").c_str(),
                  bytesText(unsignedMember(f, "bytes")).c_str(),
                  static_cast<unsigned long long>(unsignedMember(f, "records")),
                  !(present && *present == true) ? "missing (empty)"
                  : intact && *intact == true    ? "ok"
                                                 : "DAMAGED");
    }
  }
  // Returns unsigned long long because each result goes straight to a %llu; a missing section or
  // key counts as 0.
  auto number = [&](const char* part, const char* key) {
    const Json* section = findMember(stats, part);
    return static_cast<unsigned long long>(section ? unsignedMember(*section, key) : 0);
  };
  std::printf("\nchunks         %llu in %llu documents, %llu pages\n", number("chunks", "count"),
              number("chunks", "documents"), number("chunks", "pages"));
  const Json* hnsw = findMember(stats, "hnsw");
  const Json* per_level = hnsw ? findMember(*hnsw, "nodes_per_level") : nullptr;
  std::string levels;
  if (per_level != nullptr && per_level->is_array()) {
    // An array of [90, 9, 1] becomes "0: 90, 1: 9, 2: 1"; the index in the array is the level.
    for (std::size_t level = 0; level < per_level->size(); ++level) {
      levels +=
          (level ? ", " : "") + std::to_string(level) + ": " + numberText(&(*per_level)[level]);
    }
  }
  std::printf("vector index   %llu live, %llu deleted slots, M %llu; nodes by top level {%s}\n",
              number("hnsw", "live"), number("hnsw", "deleted_slots"), number("hnsw", "m"),
              levels.c_str());
  std::printf("page index     %llu entries\n", number("page_index", "entries"));
  std::printf("entities       %llu (%llu related, %llu mentions)\n",
              number("knowledge_graph", "entities"), number("knowledge_graph", "related_entities"),
              number("knowledge_graph", "mentions"));
  // Brings its own leading space and brackets, so {"note": 3, "task": 2} gives " (note 3, task 2)"
  // and an absent or empty map adds nothing to the line. Names come in the order the report wrote
  // them, as Json is an ordered type.
  auto byKey = [&](const char* part, const char* key) {
    std::string text;
    const Json* section = findMember(stats, part);
    const Json* map = section ? findMember(*section, key) : nullptr;
    if (map == nullptr || !map->is_object()) return text;
    for (const auto& [name, count] : map->items()) {
      text += (text.empty() ? "" : ", ") + name + " " + numberText(&count);
    }
    return text.empty() ? text : " (" + text + ")";
  };
  std::printf("objects        %llu live, %llu tombstones%s\n", number("objects", "live"),
              number("objects", "tombstones"), byKey("objects", "by_type").c_str());
  std::printf("relations      %llu edges%s\n", number("relations", "edges"),
              byKey("relations", "by_name").c_str());
  const auto problems = unsignedMember(stats, "problems");
  // Problems add a line to the table but do not change the exit status, which stays 0.
  if (problems > 0) {
    std::printf("\n%llu %s: run 'tessark verify' for the list\n",
                static_cast<unsigned long long>(problems), problems == 1 ? "problem" : "problems");
  }
}

}  // namespace

int runStats(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}, {"json", false}});
  // Help is answered before required() asks for --db, so it works without a directory.
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  args.expectPositional(0, "no arguments besides the options");
  const std::string text = dirCall(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_stats(dir.c_str(), buffer, length);
  });
  if (args.has("json")) {
    std::printf("%s\n", text.c_str());
  } else {
    // A report that does not parse throws std::runtime_error here, which main turns into exit
    // status 1.
    printStats(parseJson(text));
  }
  return 0;
}

}  // namespace tessark::cli
