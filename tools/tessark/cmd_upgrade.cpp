/*
 * Converts a data directory to the mapped format with one library call. The directory is checked
 * for damage first, then handed over by path in a configuration; no Database is opened here.
 */
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark upgrade --db DIR\n"
    "\n"
    "Converts the data directory to the mapped format, whose files are read in\n"
    "place instead of loaded: an open takes milliseconds and memory holds only\n"
    "what changed. The new files are written beside the old ones and checked in\n"
    "full before \"chunks.bin\", \"hnsw.bin\" and \"page.bin\" are removed; a kill at\n"
    "any moment leaves one complete directory. A damaged directory is refused:\n"
    "run 'tessark repair' first. Nothing to do for a directory already mapped.\n"
    "No other program may have the directory open meanwhile.\n"
    "\n"
    "  --db DIR      data directory\n";

}  // namespace

int runUpgrade(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  args.expectPositional(0, "no arguments besides the options");
  // Must stay ahead of the conversion, which is meant to start from a directory that passed the
  // check.
  requireUndamaged(dir);
  tsrk_config config;
  tsrk_default_config(&config);
  // The configuration borrows dir's characters, so dir must outlive the call below.
  config.data_dir = dir.c_str();
  const tsrk_status status = tsrk_upgrade(&config);
  // Tested before the general check so that a mistyped path gets a message of its own, not just a
  // failed upgrade.
  if (status == TSRK_ERR_NOT_FOUND)
    throw CliError("no database at " + dir + " (no such directory)");
  check(status, "upgrading " + dir + " failed");
  std::printf("%s: mapped format\n", dir.c_str());
  return 0;
}

}  // namespace tessark::cli
