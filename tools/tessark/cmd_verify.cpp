/*
 * Checks a data directory through the library and reports the result as text and exit status. The
 * problem count decides between 0 and 1, not the wording of the report.
 */
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark verify --db DIR\n"
    "\n"
    "Checks every file: magic, version, counts against the file size, CRC-32\n"
    "where the file has one, the vector index's neighbour lists, and that the\n"
    "chunk store, vector index, page index and knowledge graph agree. Prints one\n"
    "line per problem. Exit status 0 when clean, 1 when something is damaged.\n"
    "\n"
    "  --db DIR   data directory\n";

}  // namespace

int runVerify(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  args.expectPositional(0, "no arguments besides the options");
  // Set by the library through the pointer in the lambda, while the report text comes back from
  // dirCall; read it only after that call.
  int32_t problems = 0;
  const std::string report = dirCall(dir, [&](char* buffer, int32_t length) {
    return tsrk_dir_verify(dir.c_str(), buffer, length, &problems);
  });
  // A clean directory gets this single line, and the report text is not printed.
  if (problems == 0) {
    std::printf("%s: clean\n", dir.c_str());
    return 0;
  }
  std::fputs(report.c_str(), stdout);
  std::printf("%s: %d %s; 'tessark repair --db %s' rebuilds the indexes\n", dir.c_str(), problems,
              problems == 1 ? "problem" : "problems", dir.c_str());
  return 1;
}

}  // namespace tessark::cli
