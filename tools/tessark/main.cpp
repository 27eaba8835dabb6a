// tessark: ingest text into a Tessark data directory, ask it questions, and
// inspect, verify and repair its files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "tessark.h"

namespace {

using tessark::cli::CliError;
using tessark::cli::UsageError;

// One row of the command table. The last argument of `run` is the index in argv where the
// command's own arguments begin.
struct Command {
  const char* name;
  int (*run)(int, char**, int);
  const char* summary;
};

// Both the usage text and the dispatch in main walk this table, so a row is all a new command
// needs here besides its declaration in commands.h. Rows are listed to the user in this order.
const Command kCommands[] = {
    {"ingest", tessark::cli::runIngest, "add text and Markdown files (directories recursively)"},
    {"query", tessark::cli::runQuery, "ask a question; ranked passages and a context string"},
    {"stats", tessark::cli::runStats, "counts and sizes of every file"},
    {"verify", tessark::cli::runVerify, "check every file; exit 1 when something is damaged"},
    {"repair", tessark::cli::runRepair, "rebuild the indexes from the chunk store, then verify"},
    {"object", tessark::cli::runObject, "put, get, rm, query and list JSON objects"},
    {"relation", tessark::cli::runRelation, "add and remove relations, list them and their ends"},
    {"sync", tessark::cli::runSync, "export and import deltas between devices"},
    {"upgrade", tessark::cli::runUpgrade, "convert a directory to the mapped format"},
    {"compact", tessark::cli::runCompact, "drop the vector index's deleted slots"},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command is missing.
void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: tessark COMMAND [OPTIONS]\n\n"
               "Commands:\n");
  for (const Command& command : kCommands) {
    std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
  }
  std::fprintf(out,
               "\n'tessark COMMAND --help' describes one command. Results go to standard\n"
               "output; warnings and errors go to standard error, and with --verbose\n"
               "(anywhere on the line) the library's information lines too.\n");
}

}  // namespace

// Exit status: 2 for a mistake on the command line, 1 for a command that failed with an exception,
// otherwise what the command returns.
int main(int argc, char** argv) {
  // --verbose is the tool's own, taken out before a command sees its
  // arguments: the library's lines of what it opened and saved are noise
  // unless asked for; its errors always show.
  std::vector<char*> kept(argv, argv + argc);
  // The search starts after the program name, so argv[0] stays in place. remove_if moves the kept
  // arguments forward in their order and returns the new end, which differs from kept.end()
  // exactly when the flag was found.
  const auto verbose = std::remove_if(kept.begin() + 1, kept.end(), [](const char* arg) {
    return std::string(arg) == "--verbose";
  });
  // Has to come before the erase, after which the two iterators could no longer be compared to
  // tell whether the flag was given.
  tsrk_set_log_level(verbose != kept.end() ? TSRK_LOG_INFO : TSRK_LOG_ERROR);
  kept.erase(verbose, kept.end());
  // Restores the null pointer that ends argv; the count below leaves it out. "tessark --verbose
  // stats --db d" keeps 4 arguments, the vector holds 5 entries and argc becomes 4.
  kept.push_back(nullptr);
  argc = static_cast<int>(kept.size()) - 1;
  // argv now points into `kept`, which must not be resized from here on.
  argv = kept.data();
  if (argc < 2) {
    printUsage(stderr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("tessark %s\n", tsrk_version_string());
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    try {
      return command.run(argc, argv, 2);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "tessark %s: %s (see 'tessark %s --help')\n", command.name, e.what(),
                   command.name);
      return 2;
    } catch (const CliError& e) {
      std::fprintf(stderr, "tessark %s: %s\n", command.name, e.what());
      return 1;
    } catch (const std::exception& e) {
      // Takes the other standard exceptions, such as the runtime_error of parseJson. It must stay
      // last, or it could catch the more specific types first.
      std::fprintf(stderr, "tessark %s: %s\n", command.name, e.what());
      return 1;
    }
  }
  // Reached only when no name matched, since a matching row returns or throws.
  std::fprintf(stderr, "tessark: unknown command '%s' (see 'tessark --help')\n", name.c_str());
  return 2;
}
