/*
 * Moves changes between directories as JSON delta files. runSync picks the action, parses the
 * options that follow it and hands them to exportDelta or importDelta. Each opens the database,
 * wraps it in a SyncHandle carrying the device ID, lets the library write or merge the delta, and
 * then prints counts taken largely from the delta itself through readDelta and listSize. The
 * handle lives in an inner block in both, so it is gone before the database is saved.
 */
#include <unistd.h>

#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark sync export --db DIR --device ID [--since N] --out FILE\n"
    "       tessark sync import --db DIR --device ID [--vocab FILE] FILE\n"
    "\n"
    "export writes what this directory stored after N as a JSON delta: objects,\n"
    "relations and chunks, their removals, and what it merged from other\n"
    "devices, so one directory can pass changes on between the others. Give\n"
    "as N the clock the last export to the same peer printed (default 0:\n"
    "everything). import merges a delta from another device (the newer version\n"
    "of each object, relation and chunk wins, on every device alike; arriving\n"
    "chunks are embedded and indexed) and saves. Both print the counts; ID names\n"
    "this device in its deltas.\n";

// A delta may leave a list out: a missing key or a value that is no array counts as 0.
std::size_t listSize(const Json& delta, const char* key) {
  const Json* list = findMember(delta, key);
  return list != nullptr && list->is_array() ? list->size() : 0;
}

// Parse errors are thrown again as CliError with the path in front, so the user sees which file
// was wrong. Reading stays outside the try, so its own errors pass unchanged. Only the presence of
// "records" is tested, not its type.
Json readDelta(const std::string& path) {
  const std::string text = readWholeFile(path);
  Json delta;
  try {
    delta = parseJson(text);
  } catch (const std::exception& e) {
    throw CliError(path + " is not a delta: " + e.what());
  }
  if (findMember(delta, "records") == nullptr) {
    throw CliError(path + " is not a delta: it has no \"records\"");
  }
  return delta;
}

int exportDelta(const Args& args) {
  if (!args.positional().empty()) throw UsageError("export writes to --out FILE");
  const std::string dir = args.required("db");
  const std::string device = args.required("device");
  const std::string out = args.required("out");
  // The bounds 0 and INT64_MAX keep the value non-negative, so the cast to unsigned cannot change
  // it.
  const auto since = static_cast<uint64_t>(args.integer("since", 0, 0, INT64_MAX));
  // Asked before the database is opened and the export runs, so the answer describes the directory
  // as this run found it.
  const bool first_sync = ::access((dir + "/sync.bin").c_str(), F_OK) != 0;
  Database db(dir, DirMode::kExisting);
  {
    SyncHandle sync(db.get(), device);
    check(tsrk_sync_export_to_file(sync.get(), out.c_str(), since), "cannot write " + out);
  }
  // The library call reports no counts, so the file just written is read back for them.
  const Json delta = readDelta(out);
  // The first export of a directory chooses its device number: kept.
  if (first_sync) db.save();
  std::printf(
      "exported %zu objects, %zu relations and %zu chunks, %zu relation and %zu chunk "
      "removals (clock %llu to %llu) to %s\n",
      listSize(delta, "records"), listSize(delta, "edges"), listSize(delta, "chunks"),
      listSize(delta, "edge_removals"), listSize(delta, "chunk_removals"),
      static_cast<unsigned long long>(since),
      static_cast<unsigned long long>(unsignedMember(delta, "to_clock")), out.c_str());
  return 0;
}

int importDelta(const Args& args) {
  if (args.positional().size() != 1) throw UsageError("import takes one delta FILE");
  const std::string dir = args.required("db");
  const std::string device = args.required("device");
  const std::string path = args.positional()[0];
  const std::string vocab = findVocabulary(args.value("vocab"));
  // The parsed delta serves the check and the printed counts; the library is given the raw text
  // read next. Both come before the database is opened, so a file that is no delta stops the
  // import early.
  const Json delta = readDelta(path);
  const std::string text = readWholeFile(path);
  requireUndamaged(dir);
  Database db(dir, DirMode::kExisting);
  // Declared outside the block below so that it outlives the sync handle, which is given its
  // pointer.
  Embedder embedder(vocab);
  int32_t applied = 0;
  int32_t skipped = 0;
  {
    SyncHandle sync(db.get(), device);
    check(tsrk_sync_set_embedder(sync.get(), embedder.get()), "sync setup failed");
    check(tsrk_sync_apply_delta(sync.get(), text.c_str(), &applied, &skipped),
          "merging " + path + " failed");
  }
  // An exception from a step above leaves before this line, so the merged state is saved only
  // after the merge call has passed its check.
  db.save();
  // Only the two object counts come from the merge. The others are the sizes of the lists in the
  // delta, hence "offered": they do not tell how many were taken.
  std::printf(
      "merged %s from %s: %d objects applied, %d skipped (the stored copy won); %zu relations, "
      "%zu chunks and %zu removals offered (what is here already, or newer, is kept)\n",
      path.c_str(), stringMember(delta, "source_device_id", "?").c_str(), applied, skipped,
      listSize(delta, "edges"), listSize(delta, "chunks"),
      listSize(delta, "edge_removals") + listSize(delta, "chunk_removals"));
  return 0;
}

}  // namespace

int runSync(int argc, char** argv, int first) {
  const std::string action = first < argc ? argv[first] : "";
  // A missing action is a mistake: help on standard error, status 2. Asking for help is not:
  // standard output, status 0.
  if (action.empty() || action == "--help" || action == "-h") {
    std::fputs(kHelp, action.empty() ? stderr : stdout);
    return action.empty() ? 2 : 0;
  }
  // Parsing starts after the action word. One option table serves both actions, and each reads the
  // options it needs.
  const Args args(
      argc, argv, first + 1,
      {{"db", true}, {"device", true}, {"since", true}, {"out", true}, {"vocab", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (action == "export") return exportDelta(args);
  if (action == "import") return importDelta(args);
  // main reports a UsageError with a pointer to the help and returns 2.
  throw UsageError("unknown action '" + action + "' (export or import)");
}

}  // namespace tessark::cli
