/*
 * Runs the stats, verify and repair commands directly on a data directory, without opening a
 * Database. Each hands a tsrk_dir_* call to callWithBuffer(), which deals with buffer size and
 * failures and returns the answer as text. Stats prints that JSON as it is or passes it parsed to
 * printStats(); verify and repair print a report and turn the library's problem count into the
 * exit status. Repair changes files, so its call is made just once.
 */
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_text.h"

namespace tessark::cli {
namespace {

constexpr const char* kStatsHelp =
    "usage: tessark stats --db DIR [--json]\n"
    "\n"
    "Counts and sizes of every file of the data directory: chunks, documents and\n"
    "pages; vector index levels and deleted slots; page entries; entities;\n"
    "objects by type; relations by name. Reads the files, never writes them.\n"
    "\n"
    "  --db DIR   data directory\n"
    "  --json     the figures as one JSON document\n";

constexpr const char* kVerifyHelp =
    "usage: tessark verify --db DIR\n"
    "\n"
    "Checks every file: magic, version, counts against the file size, CRC-32\n"
    "where the file has one, the vector index's neighbour lists, and that the\n"
    "chunk store, vector index, page index and knowledge graph agree. Prints one\n"
    "line per problem. Exit status 0 when clean, 1 when something is damaged.\n"
    "\n"
    "  --db DIR   data directory\n";

constexpr const char* kRepairHelp =
    "usage: tessark repair --db DIR\n"
    "\n"
    "Rebuilds the vector index, page index and knowledge graph from the chunk\n"
    "store (and rewrites a damaged chunk, object or relation file from what can\n"
    "be read of it), keeping each replaced file as <name>.before-repair, then\n"
    "verifies. Exit status 0 when the directory is clean afterwards, else 1.\n"
    "No other program may have the directory open meanwhile.\n"
    "\n"
    "  --db DIR   data directory\n";

// Runs one of the text-returning directory calls with a buffer that grows
// until the answer fits (a repair runs once: its buffer is large from the
// start, and asking again would repair again).
template <typename Call>
std::string callWithBuffer(const std::string& dir, Call call, bool repeatable = true) {
  std::string buffer(repeatable ? 1 << 16 : 1 << 24, '\0');
  for (;;) {
    const tsrk_status status = call(buffer.data(), static_cast<int32_t>(buffer.size()));
    // INVALID_ARGUMENT is taken to mean that the answer did not fit. 64 KiB grows to 256 KiB, then
    // 1 MiB, and so on up to 1 GiB, the last step whose size fits the int32_t length. Past that,
    // or for a repair, the status goes on to check() and throws.
    if (status == TSRK_ERR_INVALID_ARGUMENT && repeatable && buffer.size() < (1u << 30)) {
      buffer.assign(buffer.size() * 4, '\0');
      continue;
    }
    if (status == TSRK_ERR_NOT_FOUND)
      throw CliError("no database at " + dir + " (no such directory)");
    check(status, dir);
    // The answer ends at its first NUL; returning the buffer itself would carry the zero padding
    // along.
    return buffer.c_str();
  }
}

void requireDirectoryArg(const Args& args) {
  // These commands take options only. Refusing a stray word keeps "stats --db a b" from quietly
  // reporting on a alone.
  if (!args.positional().empty()) throw UsageError("unexpected argument " + args.positional()[0]);
}

// Picks the largest unit the size reaches: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 5242880
// gives "5.0 MiB". Even the largest uint64_t comes to about 20 characters, well inside the buffer.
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

// Lays the parsed stats out as a table of files followed by one line per kind of content. Sections
// are looked up by name and tested for null, so a report that lacks one still prints, with 0 or an
// empty list in its place.
void printStats(const JsonValue& stats) {
  std::printf("%-14s %10s %10s  %s\n", "file", "bytes", "records", "state");
  if (const JsonValue* files = stats.find("files")) {
    for (const JsonValue& f : files->items) {
      // A flag that is absent counts as false. The state below tests present first, so a file that
      // is not there reads "missing (empty)" and not "DAMAGED", whatever its intact flag says.
      const bool present = f.find("present") && f.find("present")->boolean;
      const bool intact = f.find("intact") && f.find("intact")->boolean;
      std::printf("%-14s %10s %10llu  %s\n", f.stringMember("name").c_str(),
                  bytesText(f.unsignedMember("bytes")).c_str(),
                  static_cast<unsigned long long>(f.unsignedMember("records")),
                  !present ? "missing (empty)"
                  : intact ? "ok"
                           : "DAMAGED");
    }
  }
  // Reads one figure two levels down: number("chunks", "pages") is the "pages" member of the
  // "chunks" section. The cast matches %llu, since uint64_t may be plain unsigned long.
  auto number = [&](const char* part, const char* key) {
    const JsonValue* section = stats.find(part);
    return static_cast<unsigned long long>(section ? section->unsignedMember(key) : 0);
  };
  std::printf("\nchunks         %llu in %llu documents, %llu pages\n", number("chunks", "count"),
              number("chunks", "documents"), number("chunks", "pages"));
  const JsonValue* hnsw = stats.find("hnsw");
  std::string levels;
  if (hnsw != nullptr && hnsw->find("nodes_per_level")) {
    const auto& items = hnsw->find("nodes_per_level")->items;
    for (std::size_t level = 0; level < items.size(); ++level) {
      // The position in the array is the level: counts of 40, 3 and 1 print as "0: 40, 1: 3, 2:
      // 1".
      levels += (level ? ", " : "") + std::to_string(level) + ": " + items[level].text;
    }
  }
  std::printf("vector index   %llu live, %llu deleted slots, M %llu; nodes by top level {%s}\n",
              number("hnsw", "live"), number("hnsw", "deleted_slots"), number("hnsw", "m"),
              levels.c_str());
  std::printf("page index     %llu entries\n", number("page_index", "entries"));
  std::printf("entities       %llu (%llu related, %llu mentions)\n",
              number("knowledge_graph", "entities"), number("knowledge_graph", "related_entities"),
              number("knowledge_graph", "mentions"));
  // Lists a map of counts as a suffix: document 3 and note 2 give " (document 3, note 2)". The
  // leading space belongs to the result, so an empty or missing map leaves nothing behind the
  // total.
  auto byKey = [&](const char* part, const char* key) {
    std::string text;
    const JsonValue* section = stats.find(part);
    const JsonValue* map = section ? section->find(key) : nullptr;
    if (map == nullptr) return text;
    for (const auto& [name, count] : map->members) {
      text += (text.empty() ? "" : ", ") + name + " " + count.text;
    }
    return text.empty() ? text : " (" + text + ")";
  };
  std::printf("objects        %llu live, %llu tombstones%s\n", number("objects", "live"),
              number("objects", "tombstones"), byKey("objects", "by_type").c_str());
  std::printf("relations      %llu edges%s\n", number("relations", "edges"),
              byKey("relations", "by_name").c_str());
  // Only adds a hint to the output; runStats() returns 0 even when there are problems, and leaves
  // the failing status to verify.
  const auto problems = stats.unsignedMember("problems");
  if (problems > 0) {
    std::printf("\n%llu %s: run 'tessark verify' for the list\n",
                static_cast<unsigned long long>(problems), problems == 1 ? "problem" : "problems");
  }
}

}  // namespace

int runStats(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}, {"json", false}});
  if (args.help()) {
    std::fputs(kStatsHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  requireDirectoryArg(args);
  const std::string text = callWithBuffer(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_stats(dir.c_str(), buffer, length);
  });
  if (args.has("json")) {
    // Printed just as the library wrote it, without a trip through the parser, so scripts also get
    // members that printStats() does not show.
    std::printf("%s\n", text.c_str());
  } else {
    printStats(parseJson(text));
  }
  return 0;
}

int runVerify(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kVerifyHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  requireDirectoryArg(args);
  // Filled in through the captured reference on every call, so after a retry it holds the count of
  // the last one, the same call the report comes from.
  int32_t problems = 0;
  const std::string report = callWithBuffer(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_verify(dir.c_str(), buffer, length, &problems);
  });
  // The library's count decides here, not the lines of the report. requireUndamaged() instead
  // counts lines and passes over three kinds of finding, so the two need not agree on whether a
  // directory will do.
  if (problems == 0) {
    std::printf("%s: clean\n", dir.c_str());
    return 0;
  }
  std::fputs(report.c_str(), stdout);
  std::printf("%s: %d %s; 'tessark repair --db %s' rebuilds the indexes\n", dir.c_str(), problems,
              problems == 1 ? "problem" : "problems", dir.c_str());
  return 1;
}

int runRepair(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kRepairHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  requireDirectoryArg(args);
  tsrk_config config;
  tsrk_default_config(&config);
  // Borrows the characters of dir, which stays alive and unchanged until the repair has returned.
  // The other settings keep their defaults.
  config.data_dir = dir.c_str();
  int32_t problems = 0;
  const std::string report = callWithBuffer(
      dir,
      [&](char* buffer, int32_t length) {
        return tsrk_dir_repair(&config, buffer, length, &problems);
      },
      false);
  // Printed before the count is looked at, so what the repair reports is seen even when the
  // directory ends up clean; verify prints its report only when there are problems.
  std::fputs(report.c_str(), stdout);
  if (problems == 0) {
    std::printf("%s: clean\n", dir.c_str());
    return 0;
  }
  std::printf("%s: %d %s\n", dir.c_str(), problems,
              problems == 1 ? "problem remains" : "problems remain");
  // Problems left after the repair give status 1, so a script can tell a partial repair from a
  // full one.
  return 1;
}

}  // namespace tessark::cli
