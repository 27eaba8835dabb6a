#include <cstdint>
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_text.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark relation add     --db DIR --name NAME FROM_ID TO_ID\n"
    "       tessark relation rm      --db DIR --name NAME FROM_ID TO_ID\n"
    "       tessark relation targets --db DIR --name NAME FROM_ID\n"
    "       tessark relation sources --db DIR --name NAME TO_ID\n"
    "\n"
    "Named, directed relations between ids. add stores the edge once however\n"
    "often it is added; rm removes it (the removal travels with the next sync\n"
    "export); targets prints the targets as a JSON array, in the order the edges\n"
    "were added, and sources the ids pointing at TO_ID.\n";

}  // namespace

int runRelation(int argc, char** argv, int first) {
  const std::string action = first < argc ? argv[first] : "";
  if (action.empty() || action == "--help" || action == "-h") {
    std::fputs(kHelp, action.empty() ? stderr : stdout);
    return action.empty() ? 2 : 0;
  }
  const Args args(argc, argv, first + 1, {{"db", true}, {"name", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (action == "add" || action == "rm") {
    args.expectPositional(2, "FROM_ID and TO_ID");
    const uint64_t from = parseId(args.positional()[0], "FROM_ID");
    const uint64_t to = parseId(args.positional()[1], "TO_ID");
    const std::string dir = args.required("db");
    const std::string name = args.required("name");
    requireUndamaged(dir);
    Database db(dir, DirMode::kExisting);
    if (action == "add") {
      check(tsrk_relation_add(db.get(), name.c_str(), from, to), "adding the relation failed");
    } else {
      const tsrk_status status = tsrk_relation_remove(db.get(), name.c_str(), from, to);
      if (status == TSRK_ERR_NOT_FOUND) {
        throw CliError("no relation " + name + " from " + std::to_string(from) + " to " +
                       std::to_string(to));
      }
      check(status, "removing the relation failed");
    }
    db.save();
    std::printf("{\"name\":%s,\"from\":%llu,\"to\":%llu}\n", jsonQuote(name).c_str(),
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(to));
    return 0;
  }
  if (action == "targets" || action == "sources") {
    const bool targets_of = action == "targets";
    args.expectPositional(1, targets_of ? "FROM_ID" : "TO_ID");
    const uint64_t id = parseId(args.positional()[0], targets_of ? "FROM_ID" : "TO_ID");
    Database db(args.required("db"), DirMode::kExisting);
    std::string out = "[";
    const auto targets = targets_of ? relationTargets(db.get(), args.required("name"), id)
                                    : relationSources(db.get(), args.required("name"), id);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      out += (i ? "," : "") + std::to_string(targets[i]);
    }
    std::printf("%s]\n", out.c_str());
    return 0;
  }
  throw UsageError("unknown action '" + action + "' (add, rm, targets or sources)");
}

}  // namespace tessark::cli
