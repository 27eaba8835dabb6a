/*
 * Carries out the object actions of the command line: storing, fetching, deleting, searching and
 * counting JSON objects in a data directory. runObject takes the action word, parses what follows
 * it into Args and passes that to one handler, which opens its own Database, prints to standard
 * output and returns 0. Failures leave as exceptions for the caller. The handlers that change
 * data, putObject and removeObject, call requireUndamaged before opening the directory and
 * db.save() before printing, so their output appears only after the save has returned.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark object put   --db DIR --type TYPE [JSON]   (JSON from stdin when omitted)\n"
    "       tessark object get   --db DIR ID\n"
    "       tessark object rm    --db DIR ID\n"
    "       tessark object query --db DIR --type TYPE [--field F --value V] [--limit N]\n"
    "       tessark object list  --db DIR [--json]\n"
    "\n"
    "JSON objects stored under a type. put prints {\"id\":N} (a numeric \"id\" member\n"
    "chooses the id); get prints the object with its \"id\" and \"_type\"; rm leaves a\n"
    "tombstone and drops the object's relations; query prints a JSON array of the\n"
    "objects of the type, or of those whose top-level field has the value; list\n"
    "prints each type with its number of objects (with --json as one JSON object).\n"
    "Changes are stamped so that the next 'tessark sync export' carries them.\n";

std::string readStdin() {
  // The extra parentheses round the first iterator keep this line from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) throw CliError("cannot read standard input");
  return text;
}

// Parses the text only to test it: the library receives the original text, not the parsed value.
// Testing first gives the user the parser's own message and leaves the directory unopened when the
// input is bad.
int putObject(const Args& args) {
  const std::string dir = args.required("db");
  const std::string type = args.required("type");
  if (args.positional().size() > 1) throw UsageError("put takes one JSON text");
  // An argument that is present but empty still counts as the JSON text; standard input is read
  // only when no argument was given.
  const std::string text = args.positional().empty() ? readStdin() : args.positional()[0];
  Json value;
  try {
    value = parseJson(text);
  } catch (const std::exception& e) {
    throw CliError(std::string("the object is not JSON: ") + e.what());
  }
  // Texts such as [1] or 5 are valid JSON and get past the parser, so they are turned away here.
  if (!value.is_object()) throw CliError("the object must be a JSON object");
  requireUndamaged(dir);
  Database db(dir, DirMode::kExisting);
  uint64_t id = 0;
  const tsrk_status stored = tsrk_object_put(db.get(), type.c_str(), text.c_str(), &id);
  // The size reported counts the text as typed, so spaces and line breaks can make it larger than
  // the compact form the limit applies to.
  if (stored == TSRK_ERR_INVALID_ARGUMENT) {
    // The library keeps at most 4094 bytes of compact JSON per object; say
    // so rather than "invalid argument".
    throw CliError("refused: an object holds at most 4094 bytes of compact JSON (this one is " +
                   std::to_string(text.size()) +
                   " bytes as given), and its \"id\" may not be "
                   "2^64-1");
  }
  check(stored, "storing the object failed");
  db.save();
  std::printf("%s\n", dumpJson({{"id", id}}).c_str());
  return 0;
}

int printObject(const Args& args) {
  args.expectPositional(1, "one object id");
  const uint64_t id = parseId(args.positional()[0], "the object id");
  Database db(args.required("db"), DirMode::kExisting);
  std::printf("%s\n", getObject(db.get(), id).c_str());
  return 0;
}

int removeObject(const Args& args) {
  args.expectPositional(1, "one object id");
  const uint64_t id = parseId(args.positional()[0], "the object id");
  const std::string dir = args.required("db");
  requireUndamaged(dir);
  Database db(dir, DirMode::kExisting);
  const tsrk_status status = tsrk_object_remove(db.get(), id);
  // A missing id gets its own message before check() sees the status, and the throw skips the
  // save.
  if (status == TSRK_ERR_NOT_FOUND) throw CliError("no object " + std::to_string(id));
  check(status, "removing object " + std::to_string(id) + " failed");
  db.save();
  std::printf("%s\n", dumpJson({{"id", id}, {"removed", true}}).c_str());
  return 0;
}

int queryObjectsOfType(const Args& args) {
  args.expectPositional(0, "no arguments besides the options");
  // True when exactly one of the two is given; both or neither pass.
  if (args.has("field") != args.has("value")) {
    throw UsageError("--field and --value go together");
  }
  // The upper bound makes the narrowing cast lossless.
  const auto limit = static_cast<int32_t>(args.integer("limit", 100, 1, INT32_MAX));
  Database db(args.required("db"), DirMode::kExisting);
  std::printf("%s\n", queryObjectsText(db.get(), args.required("type"), args.value("field"),
                                       args.value("value"), limit)
                          .c_str());
  return 0;
}

// One line per type, its count in a column: "note      12".
int listTypes(const Args& args) {
  args.expectPositional(0, "no arguments besides the options");
  Database db(args.required("db"), DirMode::kExisting);
  const std::string text = growingCall(
      [&](char* buffer, int32_t length) { return tsrk_object_types(db.get(), buffer, length); },
      "listing the object types failed");
  // Comes before the empty test, so a script gets the library's JSON and not the words "no
  // objects".
  if (args.has("json")) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  const Json types = parseJson(text);
  if (types.empty()) {
    std::printf("no objects\n");
    return 0;
  }
  // The widest name has to be known before the first row is printed. With "note" and "article" the
  // width is 7, so "note" is padded by three spaces, then the two fixed ones.
  std::size_t width = 0;
  for (const auto& [type, count] : types.items()) width = std::max(width, type.size());
  for (const auto& [type, count] : types.items()) {
    std::printf("%-*s  %s\n", static_cast<int>(width), type.c_str(), dumpJson(count).c_str());
  }
  return 0;
}

}  // namespace

int runObject(int argc, char** argv, int first) {
  const std::string action = first < argc ? argv[first] : "";
  // A missing action is a usage mistake (help on stderr, exit code 2); a request for help is not
  // (stdout, 0).
  if (action.empty() || action == "--help" || action == "-h") {
    std::fputs(kHelp, action.empty() ? stderr : stdout);
    return action.empty() ? 2 : 0;
  }
  const Args args(argc, argv, first + 1,
                  {{"db", true},
                   {"type", true},
                   {"field", true},
                   {"value", true},
                   {"limit", true},
                   {"json", false}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (action == "put") return putObject(args);
  if (action == "get") return printObject(args);
  if (action == "rm") return removeObject(args);
  if (action == "query") return queryObjectsOfType(args);
  if (action == "list") return listTypes(args);
  throw UsageError("unknown action '" + action + "' (put, get, rm, query or list)");
}

}  // namespace tessark::cli
