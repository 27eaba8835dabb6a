/*
 * Adds, removes and prints named edges between stored ids. runRelation maps five actions onto
 * three handlers: changeEdge serves add and rm, printEnds serves targets and sources, each told by
 * a bool which of the two is meant, and listEdges serves list. Only changeEdge alters the
 * database, so it alone calls requireUndamaged before opening and db.save() before printing. The
 * handlers return 0 or throw.
 */
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark relation add     --db DIR --name NAME FROM_ID TO_ID\n"
    "       tessark relation rm      --db DIR --name NAME FROM_ID TO_ID\n"
    "       tessark relation targets --db DIR --name NAME FROM_ID\n"
    "       tessark relation sources --db DIR --name NAME TO_ID\n"
    "       tessark relation list    --db DIR [--json] [NAME]\n"
    "\n"
    "Named, directed relations between ids. add stores the edge once however\n"
    "often it is added, and only between what is stored: each end is an object\n"
    "or a chunk (\"sourceDocument\" joins a document to its chunks); rm removes it\n"
    "(the removal travels with the next sync export); targets prints the targets\n"
    "as a JSON array, in the order the edges were added, and sources the ids\n"
    "pointing at TO_ID. list prints every edge, or those of NAME, one a line as\n"
    "FROM_ID -NAME-> TO_ID (with --json as a JSON array), names in byte order,\n"
    "each name's edges in the order they were added.\n";

// The ends of a refused edge that are no object, for the message: an end
// may also be a chunk, which the tool cannot look up, so when both are no
// object the message names both.
std::string missingEnds(tsrk_db* db, uint64_t from, uint64_t to) {
  std::vector<uint64_t> missing;
  for (const uint64_t id : {from, to}) {
    if (!hasObject(db, id)) missing.push_back(id);
  }
  // With exactly one id missing, the other end is known to be an object, so the blame is certain:
  // if 5 is stored and 9 is not, the message is "no object 9". In the remaining cases both ids are
  // named.
  if (missing.size() == 1) return "no object " + std::to_string(missing[0]);
  return "no object " + std::to_string(from) + " or " + std::to_string(to) +
         ", nor a chunk of that id";
}

// Adding and removing share the argument checks, the save and the printed edge; only the library
// call and its errors differ. Both ids are parsed before the directory is opened, so a malformed
// one costs nothing.
int changeEdge(const Args& args, bool add) {
  args.expectPositional(2, "FROM_ID and TO_ID");
  const uint64_t from = parseId(args.positional()[0], "FROM_ID");
  const uint64_t to = parseId(args.positional()[1], "TO_ID");
  const std::string dir = args.required("db");
  const std::string name = args.required("name");
  requireUndamaged(dir);
  Database db(dir, DirMode::kExisting);
  if (add) {
    const tsrk_status status = tsrk_relation_add(db.get(), name.c_str(), from, to);
    // For add, "not found" concerns an end of the edge; for rm, below, it concerns the edge
    // itself. Hence the separate messages, each chosen before check() sees the status.
    if (status == TSRK_ERR_NOT_FOUND) throw CliError(missingEnds(db.get(), from, to));
    check(status, "adding the relation failed");
  } else {
    const tsrk_status status = tsrk_relation_remove(db.get(), name.c_str(), from, to);
    if (status == TSRK_ERR_NOT_FOUND) {
      throw CliError("no relation " + name + " from " + std::to_string(from) + " to " +
                     std::to_string(to));
    }
    check(status, "removing the relation failed");
  }
  // Reached only when neither branch threw, so a refused change is not saved.
  db.save();
  std::printf("%s\n", dumpJson({{"name", name}, {"from", from}, {"to", to}}).c_str());
  return 0;
}

// The single id is the start of the edges for targets and their end for sources; the flag also
// picks the name used in error messages.
int printEnds(const Args& args, bool targets_of) {
  args.expectPositional(1, targets_of ? "FROM_ID" : "TO_ID");
  const uint64_t id = parseId(args.positional()[0], targets_of ? "FROM_ID" : "TO_ID");
  Database db(args.required("db"), DirMode::kExisting);
  const std::vector<uint64_t> ends = targets_of
                                         ? relationTargets(db.get(), args.required("name"), id)
                                         : relationSources(db.get(), args.required("name"), id);
  std::printf("%s\n", dumpJson(Json(ends)).c_str());
  return 0;
}

int listEdges(const Args& args) {
  if (args.positional().size() > 1) throw UsageError("list takes at most one relation NAME");
  // The name may come as an argument or through --name, but giving both is refused even when they
  // agree.
  if (!args.positional().empty() && args.has("name")) {
    throw UsageError("give the relation NAME once, with or without --name");
  }
  // Kept apart from the name itself because an empty string could not tell "no name given" from a
  // name given as "". The call below needs the difference: a null pointer asks for the edges of
  // every relation.
  const bool one_name = args.has("name") || !args.positional().empty();
  // The argument is indexed only when one_name holds without --name, which means that it exists.
  const std::string name = args.has("name") ? args.value("name")
                           : one_name       ? args.positional()[0]
                                            : "";
  Database db(args.required("db"), DirMode::kExisting);
  const std::string text = growingCall(
      [&](char* buffer, int32_t length) {
        return tsrk_relation_list(db.get(), one_name ? name.c_str() : nullptr, buffer, length);
      },
      "listing the relations failed");
  // The library's JSON is passed on unparsed, so an empty list does not produce the sentence used
  // below.
  if (args.has("json")) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  const Json edges = parseJson(text);
  // Finding no edges is not an error: the message goes to stdout, the loop has nothing to do and
  // the result is still 0.
  if (edges.empty())
    std::printf("%s\n", one_name ? ("no relation " + name).c_str() : "no relations");
  for (const Json& edge : edges) {
    // The casts match %llu on platforms where uint64_t is unsigned long. An edge from 7 to 9 named
    // cites prints as "7 -cites-> 9".
    std::printf("%llu -%s-> %llu\n",
                static_cast<unsigned long long>(unsignedMember(edge, "from_id")),
                stringMember(edge, "relation_name").c_str(),
                static_cast<unsigned long long>(unsignedMember(edge, "to_id")));
  }
  return 0;
}

}  // namespace

int runRelation(int argc, char** argv, int first) {
  const std::string action = first < argc ? argv[first] : "";
  if (action.empty() || action == "--help" || action == "-h") {
    std::fputs(kHelp, action.empty() ? stderr : stdout);
    return action.empty() ? 2 : 0;
  }
  // One option table serves all the actions, and first + 1 steps over the action word.
  const Args args(argc, argv, first + 1, {{"db", true}, {"name", true}, {"json", false}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // The comparison passed along is the handler's flag: true for add, false for rm.
  if (action == "add" || action == "rm") return changeEdge(args, action == "add");
  if (action == "targets" || action == "sources") return printEnds(args, action == "targets");
  if (action == "list") return listEdges(args);
  throw UsageError("unknown action '" + action + "' (add, rm, targets, sources or list)");
}

}  // namespace tessark::cli
