/*
 * Carries changes between devices as JSON delta files. export has the library write the file, then
 * reads it back to count what it holds. import parses the delta, merges it into the opened
 * database with an embedder at hand for arriving chunks, and saves. Both work through a SyncHandle
 * made for the named device, and only import checks for damage and saves.
 */
#include <cstdio>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_text.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark sync export --db DIR --device ID [--since N] --out FILE\n"
    "       tessark sync import --db DIR --device ID [--vocab FILE] FILE\n"
    "\n"
    "export writes the changes after clock N (default 0: everything) as a JSON\n"
    "delta: the objects changed on this directory, every relation and the\n"
    "chunks. import merges a delta from another device (the newer copy of each\n"
    "object wins; arriving chunks are embedded and indexed) and saves. Both\n"
    "print the counts; ID names this device.\n";

// An absent list counts as 0, and so does a value that is not an array, because the parser fills
// items for arrays only.
std::size_t listSize(const JsonValue& delta, const char* key) {
  const JsonValue* list = delta.find(key);
  return list == nullptr ? 0 : list->items.size();
}

// Loads a delta and makes sure it is an object with a "records" member, so that a wrong file is
// named in the error. "edges" and "chunks" are not demanded; when absent they count as 0.
JsonValue readDelta(const std::string& path) {
  const std::string text = readWholeFile(path);
  JsonValue delta;
  try {
    delta = parseJson(text);
  } catch (const std::exception& e) {
    throw CliError(path + " is not a delta: " + e.what());
  }
  if (delta.kind != JsonValue::Kind::kObject || delta.find("records") == nullptr) {
    throw CliError(path + " is not a delta: it has no \"records\"");
  }
  return delta;
}

}  // namespace

int runSync(int argc, char** argv, int first) {
  const std::string action = first < argc ? argv[first] : "";
  if (action.empty() || action == "--help" || action == "-h") {
    std::fputs(kHelp, action.empty() ? stderr : stdout);
    return action.empty() ? 2 : 0;
  }
  const Args args(
      argc, argv, first + 1,
      {{"db", true}, {"device", true}, {"since", true}, {"out", true}, {"vocab", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (action == "export") {
    if (!args.positional().empty()) throw UsageError("export writes to --out FILE");
    const std::string dir = args.required("db");
    const std::string device = args.required("device");
    const std::string out = args.required("out");
    // The bounds keep the number at 0 or above, so the cast to an unsigned type does not change
    // it.
    const auto since = static_cast<uint64_t>(args.integer("since", 0, 0, INT64_MAX));
    Database db(dir, DirMode::kExisting);
    {
      // The inner block ends the handle's life before the file is read back; the database stays
      // open around it.
      SyncHandle sync(db.get(), device);
      check(tsrk_sync_export_to_file(sync.get(), out.c_str(), since), "cannot write " + out);
    }
    // The counts come from the file itself, so an export that cannot be read back as a delta ends
    // in an error instead of a success line.
    const JsonValue delta = readDelta(out);
    std::printf("exported %zu objects, %zu relations and %zu chunks (clock %llu to %llu) to %s\n",
                listSize(delta, "records"), listSize(delta, "edges"), listSize(delta, "chunks"),
                static_cast<unsigned long long>(since),
                static_cast<unsigned long long>(delta.unsignedMember("to_clock")), out.c_str());
    return 0;
  }
  if (action == "import") {
    if (args.positional().size() != 1) throw UsageError("import takes one delta FILE");
    const std::string dir = args.required("db");
    const std::string device = args.required("device");
    const std::string path = args.positional()[0];
    const std::string vocab = findVocabulary(args.value("vocab"));
    // The vocabulary and the delta are dealt with before the directory is opened, so a wrong file
    // name fails early. The parsed form is used for the checks and the counts, while the library
    // receives the raw text read next.
    const JsonValue delta = readDelta(path);
    const std::string text = readWholeFile(path);
    requireUndamaged(dir);
    Database db(dir, DirMode::kExisting);
    Embedder embedder(vocab);
    int32_t applied = 0;
    int32_t skipped = 0;
    {
      SyncHandle sync(db.get(), device);
      // Has to come before the delta is applied, because arriving chunks are embedded during the
      // merge. The embedder is declared outside the block and so outlives the handle that uses it.
      check(tsrk_sync_set_embedder(sync.get(), embedder.get()), "sync setup failed");
      check(tsrk_sync_apply_delta(sync.get(), text.c_str(), &applied, &skipped),
            "merging " + path + " failed");
    }
    // An exception during the merge skips this line, so a failed import does not get as far as
    // saving.
    db.save();
    // applied and skipped are the library's counts of objects. For relations and chunks only the
    // length of the delta's lists is known here, hence "offered".
    std::printf(
        "merged %s from %s: %d objects applied, %d skipped (the stored copy won); %zu relations "
        "and %zu chunks offered (those already here are not added again)\n",
        path.c_str(), delta.stringMember("source_device_id", "?").c_str(), applied, skipped,
        listSize(delta, "edges"), listSize(delta, "chunks"));
    return 0;
  }
  throw UsageError("unknown action '" + action + "' (export or import)");
}

}  // namespace tessark::cli
