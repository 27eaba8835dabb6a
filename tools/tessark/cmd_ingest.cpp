/*
 * Takes files from the argument list to a single save. All input is read and chunked before the
 * database is opened; then the old chunks of files seen before are removed, worker threads insert
 * the new ones, and the main thread alone records documents and relations. The workers share a
 * fixed task list, a few atomics and an error text under a mutex, and put each new chunk id in a
 * slot of its own. A failed insert, or an interrupt seen once the threads have joined, ends the
 * command before the save.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "chunker.h"
#include "cli_db.h"
#include "commands.h"
#include "json_text.h"
#include "progress_bar.h"

namespace fs = std::filesystem;

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark ingest --db DIR [--vocab FILE] [--jobs N] [--format F] [--quiet] PATH...\n"
    "\n"
    "Reads text and Markdown files (directories recursively: files ending in .txt,\n"
    ".text, .md, .markdown or .rst, and files without an extension), splits each\n"
    "into pages (a form feed, or in Markdown a level-1 or level-2 heading, starts a\n"
    "page) and each page into chunks of at most 511 bytes, embeds and stores them,\n"
    "and saves. Each file becomes a \"document\" object {path, doc_id, pages, chunks}\n"
    "with a \"sourceDocument\" relation to each of its chunks; ingesting a path again\n"
    "replaces its chunks. Binary and empty files are skipped with a warning.\n"
    "\n"
    "  --db DIR      data directory, created when missing\n"
    "  --vocab FILE  vocabulary to embed with (default: the one shipped with Tessark)\n"
    "  --jobs N      threads that embed and insert (default: number of cores)\n"
    "  --format F    classic or mapped: how a new directory keeps its files\n"
    "                (default mapped; an existing directory keeps its own,\n"
    "                see 'tessark upgrade')\n"
    "  --quiet       no progress bar (it is only drawn on a terminal anyway)\n"
    "\n"
    "Ctrl-C stops before the save: the directory keeps its last saved state.\n";

// Read by the worker threads as well as the main one, so an atomic rather
// than a volatile sig_atomic_t; a lock-free atomic may be set from a handler.
std::atomic<bool> g_interrupted{false};
// An atomic built on a lock could deadlock if the signal arrived while the interrupted thread held
// that lock, so such a platform fails to compile.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Sets a flag and no more, since little else is allowed in a signal handler. Workers look at it
// between chunks, the waiting main thread about every 50 ms.
void onInterrupt(int) { g_interrupted.store(true); }

// One input file. The main thread fills it before the workers start; they then write only
// chunk_ids and remaining. The atomic makes the struct neither copyable nor movable, so it is held
// by unique_ptr, and tasks can keep plain pointers to it while the vector grows.
struct SourceFile {
  std::string path;  // absolute, as recorded in the document object
  bool markdown = false;
  uint32_t doc_id = 0;
  ChunkedText chunked;
  // Parallel to chunked.chunks: slot i takes the id of chunk i. It gets its full size before the
  // threads start, so they can write different slots without a lock or a reallocation.
  std::vector<uint64_t> chunk_ids;
  // Chunks of this file still to be inserted; the worker that takes it from 1 to 0 counts the file
  // as done.
  std::atomic<std::size_t> remaining{0};
};

bool hasTextExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  // tolower() is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext.empty() || ext == ".txt" || ext == ".text" || ext == ".md" || ext == ".markdown" ||
         ext == ".rst";
}

bool isMarkdown(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".md" || ext == ".markdown" || ext == ".MD";
}

// Expands the arguments into files, in a stable order. Missing paths are an
// error before anything is read, so a typo changes nothing.
std::vector<fs::path> collectFiles(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const std::string& arg : args) {
    std::error_code ec;
    const fs::file_status st = fs::status(arg, ec);
    if (!fs::exists(st)) throw CliError("cannot read " + arg + ": no such file or directory");
    if (fs::is_regular_file(st)) {
      // A file named outright is taken whatever its extension; the filter applies only to
      // directory walks. The absolute, normalized form makes "a.md" and "./a.md" one path, which
      // both the duplicate check below and the lookup of recorded documents depend on.
      files.push_back(fs::absolute(arg).lexically_normal());
      continue;
    }
    if (!fs::is_directory(st)) throw CliError(arg + " is neither a file nor a directory");
    std::vector<fs::path> found;
    // Subdirectories that may not be read are passed over. Links to directories are not followed
    // by default, so a link back to a parent cannot make the walk endless.
    fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec);
    if (ec) throw CliError("cannot read directory " + arg + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) throw CliError("cannot read directory " + arg + ": " + ec.message());
      const fs::path& p = it->path();
      if (p.filename().string().rfind('.', 0) == 0) {
        // Skipping the entry alone is not enough: the next increment would still descend into it.
        if (it->is_directory()) it.disable_recursion_pending();
        continue;  // hidden files and directories (.git and the like)
      }
      if (it->is_regular_file() && hasTextExtension(p)) {
        found.push_back(fs::absolute(p).lexically_normal());
      }
    }
    // Directory iteration has no defined order. Sorting makes a rerun meet the files in the same
    // order, and with it hand out document numbers the same way; the arguments themselves keep
    // their command-line order.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  // The same file named twice is ingested once, where it was first named.
  std::set<fs::path> seen;
  std::vector<fs::path> unique;
  for (const fs::path& f : files) {
    if (seen.insert(f).second) unique.push_back(f);
  }
  return unique;
}

// What the database already records for a path: the id its document object is put back under, and
// the number its new chunks are stored with.
struct Existing {
  uint64_t object_id = 0;
  uint32_t doc_id = 0;
};

}  // namespace

int runIngest(int argc, char** argv, int first) {
  const Args args(
      argc, argv, first,
      {{"db", true}, {"vocab", true}, {"jobs", true}, {"format", true}, {"quiet", false}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const std::string dir = args.required("db");
  if (args.positional().empty()) throw UsageError("no files or directories to ingest");
  // hardware_concurrency() may return 0 when the number is unknown; that becomes one job.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto jobs = static_cast<unsigned>(args.integer("jobs", cores, 1, 256));
  // Looked up before any input is read, so a missing vocabulary fails at once.
  const std::string vocab = findVocabulary(args.value("vocab"));
  const int32_t format =
      args.has("format") ? parseFormat(args.value("format")) : TSRK_FORMAT_DEFAULT;

  // Read and chunk everything first: unreadable input stops the command
  // before the database is touched.
  std::vector<std::unique_ptr<SourceFile>> sources;
  std::size_t skipped = 0;
  for (const fs::path& path : collectFiles(args.positional())) {
    const std::string bytes = readWholeFile(path.string());
    if (!isUtf8Text(bytes)) {
      std::fprintf(stderr, "tessark ingest: skipping %s: binary or not UTF-8 text\n", path.c_str());
      ++skipped;
      continue;
    }
    auto source = std::make_unique<SourceFile>();
    source->path = path.string();
    source->markdown = isMarkdown(path);
    source->chunked = chunkText(bytes, source->markdown);
    if (source->chunked.chunks.empty()) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", path.c_str());
      ++skipped;
      continue;
    }
    source->chunk_ids.assign(source->chunked.chunks.size(), 0);
    source->remaining = source->chunked.chunks.size();
    sources.push_back(std::move(source));
  }

  {
    std::error_code ec;
    // Has to come before the Database, whose constructor creates a missing directory. A directory
    // that does not exist yet has nothing to verify.
    if (fs::is_directory(dir, ec)) requireUndamaged(dir);
  }
  Database db(dir, DirMode::kCreate, format);
  Embedder embedder(vocab);

  // Documents already recorded: a path seen again keeps its document number
  // and object id, and its old chunks go.
  std::map<std::string, Existing> existing;
  uint32_t next_doc = 1;
  for (const JsonValue& doc : queryObjects(db.get(), kDocumentType, "", "")) {
    const auto doc_id = static_cast<uint32_t>(doc.unsignedMember("doc_id"));
    existing[doc.stringMember("path")] = {doc.unsignedMember("id"), doc_id};
    // Ends one above the highest recorded number: with 1, 2 and 7 on record the next new file gets
    // 8, and the gap is not filled.
    next_doc = std::max(next_doc, doc_id + 1);
  }

  // Until here Ctrl-C ends the process at once, which is harmless as nothing has been changed.
  // From here on it only sets the flag.
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);

  std::size_t replaced = 0;
  for (const auto& source : sources) {
    const auto it = existing.find(source->path);
    if (it == existing.end()) continue;
    ++replaced;
    // The old chunks are found through the old document's relations, so this must run before that
    // object is removed further down.
    for (uint64_t chunk : relationTargets(db.get(), kSourceRelation, it->second.object_id)) {
      check(tsrk_remove_chunk(db.get(), chunk), "removing an old chunk failed");
    }
  }

  struct Task {
    SourceFile* source;
    std::size_t index;
  };
  // One flat list over all files, so that a single large file is spread over the threads as well
  // as many small ones.
  std::vector<Task> tasks;
  for (const auto& source : sources) {
    for (std::size_t i = 0; i < source->chunked.chunks.size(); ++i)
      tasks.push_back({source.get(), i});
  }
  // Document numbers are handed out before the threads start, in file order.
  for (const auto& source : sources) {
    // With next_doc at 8, a new file, one recorded as 2 and another new one get 8, 2 and 9.
    const auto it = existing.find(source->path);
    source->doc_id = it != existing.end() ? it->second.doc_id : next_doc++;
  }

  std::atomic<std::size_t> next_task{0};
  std::atomic<std::size_t> chunks_done{0};
  std::atomic<std::size_t> files_done{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::string error;
  auto worker = [&] {
    for (;;) {
      // Tested before a chunk is claimed, so an insert under way is finished, not cut off.
      if (g_interrupted || failed) return;
      // fetch_add() gives each index to one worker. Values past the end just mean the work has run
      // out: five tasks and two workers leave the counter at 7.
      const std::size_t t = next_task.fetch_add(1);
      if (t >= tasks.size()) return;
      SourceFile& source = *tasks[t].source;
      const TextChunk& chunk = source.chunked.chunks[tasks[t].index];
      uint64_t id = 0;
      // All workers pass the same database and embedder handles with no lock here, so this relies
      // on the library allowing concurrent inserts.
      const tsrk_status status = tsrk_insert_text(db.get(), embedder.get(), chunk.text.c_str(),
                                                  source.doc_id, chunk.page, &id);
      if (status != TSRK_OK) {
        std::lock_guard<std::mutex> lock(error_mu);
        // When several workers fail, the last message stands. The main thread reads it without the
        // lock, but only after joining them all.
        error = "inserting a chunk of " + source.path + " failed: " + tsrk_error_string(status);
        failed = true;
        return;
      }
      source.chunk_ids[tasks[t].index] = id;
      chunks_done.fetch_add(1);
      // fetch_sub() returns the value before the subtraction, so 1 means this was the file's last
      // chunk.
      if (source.remaining.fetch_sub(1) == 1) files_done.fetch_add(1);
    }
  };

  const bool show_bar = !args.has("quiet") && isatty(STDERR_FILENO) != 0;
  ProgressBar bar(sources.size(), tasks.size(), show_bar);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  // With every file skipped the task list is empty: the threads return at once, the loop below
  // does not run, and the summary shows zeros.
  for (unsigned i = 0; i < jobs; ++i) threads.emplace_back(worker);
  // Both flags must end the wait, because after a failure or an interrupt chunks_done may never
  // reach the total.
  while (chunks_done.load() < tasks.size() && !failed && !g_interrupted) {
    bar.update(files_done.load(), chunks_done.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::thread& thread : threads) thread.join();
  bar.finish(files_done.load(), chunks_done.load());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Tested before the interrupt, so when both happened the error is what the user sees.
  if (failed) throw CliError(error + "; nothing saved");
  if (g_interrupted) {
    std::fprintf(stderr,
                 "tessark ingest: interrupted; nothing saved, %s keeps its last saved state\n",
                 dir.c_str());
    // 128 plus 2, the number of SIGINT: the shell's convention for a command ended by Ctrl-C.
    // SIGTERM gives the same status here.
    return 130;
  }

  // Each put stamps its document for sync, so a delta carries the documents
  // along with their chunks.
  {
    std::size_t pages = 0;
    for (const auto& source : sources) {
      const auto it = existing.find(source->path);
      // A replaced document names its old id, so it keeps it:
      // {"id":12,"path":"/a.md","doc_id":3,"pages":2,"chunks":5}. A new one leaves "id" out and
      // learns it from object_id after the put.
      std::string text = "{";
      if (it != existing.end()) {
        // Dropping the old object drops its relations to the old chunks.
        check(tsrk_object_remove(db.get(), it->second.object_id), "replacing a document failed");
        text += "\"id\":" + std::to_string(it->second.object_id) + ",";
      }
      text += "\"path\":" + jsonQuote(source->path) +
              ",\"doc_id\":" + std::to_string(source->doc_id) +
              ",\"pages\":" + std::to_string(source->chunked.pages) +
              ",\"chunks\":" + std::to_string(source->chunk_ids.size()) + "}";
      uint64_t object_id = 0;
      check(tsrk_object_put(db.get(), kDocumentType, text.c_str(), &object_id),
            "recording " + source->path + " failed");
      for (uint64_t chunk : source->chunk_ids) {
        check(tsrk_relation_add(db.get(), kSourceRelation, object_id, chunk),
              "relating a chunk failed");
      }
      pages += source->chunked.pages;
    }
    // The one save, after every document and relation is in place. A check() that throws earlier
    // unwinds through the Database destructor, which closes without saving.
    db.save();
    std::printf("ingested %zu files (%zu new, %zu replaced), %zu pages, %zu chunks", sources.size(),
                sources.size() - replaced, replaced, pages, tasks.size());
  }
  std::printf(" in %.1f s (%.0f chunks/s, %u jobs)", seconds,
              seconds > 0 ? static_cast<double>(tasks.size()) / seconds : 0.0, jobs);
  if (skipped > 0) std::printf("; skipped %zu", skipped);
  std::printf("\n");
  return 0;
}

}  // namespace tessark::cli
