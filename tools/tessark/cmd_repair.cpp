/*
 * Repairs a data directory through one library call, prints the library's report and turns the
 * number of remaining problems into the exit status. It hands over a configuration with the path
 * and opens no Database of its own. The embedder is optional and is passed as null when no
 * vocabulary could be loaded.
 */
#include <cstdio>
#include <memory>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark repair --db DIR [--vocab FILE]\n"
    "\n"
    "Rebuilds the vector index, page index and knowledge graph from the chunk\n"
    "store (and rewrites a damaged chunk, object or relation file from what can\n"
    "be read of it), keeping each replaced file as <name>.before-repair, then\n"
    "verifies. Nothing is rebuilt from bytes that failed their check: a chunk\n"
    "whose embedding was damaged gets it back from the old vector index, or is\n"
    "embedded again from its text with the vocabulary; one whose text was\n"
    "damaged is dropped. What could not be restored is listed. Exit status 0\n"
    "when the directory is clean afterwards and nothing was lost, else 1.\n"
    "No other program may have the directory open meanwhile.\n"
    "\n"
    "  --db DIR      data directory\n"
    "  --vocab FILE  vocabulary the texts were embedded with (default: the one\n"
    "                shipped with Tessark; without one no chunk is embedded again)\n";

}  // namespace

int runRepair(int argc, char** argv, int first) {
  const Args args(argc, argv, first, {{"db", true}, {"vocab", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  args.expectPositional(0, "no arguments besides the options");
  tsrk_config config;
  tsrk_default_config(&config);
  // Only the pointer is stored, so dir has to stay alive and unchanged until the repair call is
  // done.
  config.data_dir = dir.c_str();
  // A vocabulary named on the command line must be there; the shipped one
  // is only a help, and a repair goes on without it.
  std::unique_ptr<Embedder> embedder;
  if (args.has("vocab")) {
    // Nothing catches a failure here, so a named vocabulary that cannot be loaded ends the command
    // before the repair starts.
    embedder = std::make_unique<Embedder>(findVocabulary(args.value("vocab")));
  } else {
    try {
      // If this throws, the assignment does not happen and embedder stays null, which the call
      // below passes on. Only CliError is swallowed; other exceptions still end the command.
      embedder = std::make_unique<Embedder>(findVocabulary(""));
    } catch (const CliError&) {
    }
  }
  // Filled in through the pointer given to the library inside the lambda, so it has meaning only
  // after dirCall has returned.
  int32_t problems = 0;
  const std::string report = dirCall(
      dir,
      [&](char* buffer, int32_t length) {
        return tsrk_dir_repair_with_embedder(&config, embedder ? embedder->get() : nullptr, buffer,
                                             length, &problems);
      },
      false);
  // Printed whatever the outcome, because the report may also tell of things when no problem
  // remains.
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
