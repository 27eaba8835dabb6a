#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark repair --db DIR\n"
    "\n"
    "Rebuilds the vector index, page index and knowledge graph from the chunk\n"
    "store (and rewrites a damaged chunk, object or relation file from what can\n"
    "be read of it), keeping each replaced file as <name>.before-repair, then\n"
    "verifies. Exit status 0 when the directory is clean afterwards, else 1.\n"
    "No other program may have the directory open meanwhile.\n"
    "\n"
    "  --db DIR   data directory\n";

}  // namespace

int runRepair(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  args.expectPositional(0, "no arguments besides the options");
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  int32_t problems = 0;
  const std::string report = dirCall(
      dir,
      [&](char* buffer, int32_t length) {
        return tsrk_dir_repair(&config, buffer, length, &problems);
      },
      false);
  std::fputs(report.c_str(), stdout);
  if (problems == 0) {
    std::printf("%s: clean\n", dir.c_str());
    return 0;
  }
  std::printf("%s: %d %s\n", dir.c_str(), problems,
              problems == 1 ? "problem remains" : "problems remain");
  return 1;
}

}  // namespace tessark::cli
