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
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onInterrupt(int) { g_interrupted.store(true); }

struct SourceFile {
  std::string path;  // absolute, as recorded in the document object
  bool markdown = false;
  uint32_t doc_id = 0;
  std::string bytes;
  tsrk_document_info stored{};
  tsrk_status status = TSRK_OK;
};

bool hasTextExtension(const fs::path& path) {
  std::string ext = path.extension().string();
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
      files.push_back(fs::absolute(arg).lexically_normal());
      continue;
    }
    if (!fs::is_directory(st)) throw CliError(arg + " is neither a file nor a directory");
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(arg, fs::directory_options::skip_permission_denied, ec);
    if (ec) throw CliError("cannot read directory " + arg + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) throw CliError("cannot read directory " + arg + ": " + ec.message());
      const fs::path& p = it->path();
      if (p.filename().string().rfind('.', 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;  // hidden files and directories (.git and the like)
      }
      if (it->is_regular_file() && hasTextExtension(p)) {
        found.push_back(fs::absolute(p).lexically_normal());
      }
    }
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
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto jobs = static_cast<unsigned>(args.integer("jobs", cores, 1, 256));
  const std::string vocab = findVocabulary(args.value("vocab"));
  const int32_t format =
      args.has("format") ? parseFormat(args.value("format")) : TSRK_FORMAT_DEFAULT;

  // Read everything first: unreadable input stops the command before the
  // database is touched.
  std::vector<std::unique_ptr<SourceFile>> sources;
  std::size_t skipped = 0;
  std::size_t total_bytes = 0;
  for (const fs::path& path : collectFiles(args.positional())) {
    auto source = std::make_unique<SourceFile>();
    source->path = path.string();
    source->markdown = isMarkdown(path);
    source->bytes = readWholeFile(path.string());
    // Files plainly without text are passed over before they take a
    // document number (the library refuses the rest that is no UTF-8).
    if (source->bytes.find('\0') != std::string::npos) {
      std::fprintf(stderr, "tessark ingest: skipping %s: binary or not UTF-8 text\n", path.c_str());
      ++skipped;
      continue;
    }
    if (source->bytes.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", path.c_str());
      ++skipped;
      continue;
    }
    total_bytes += source->bytes.size();
    sources.push_back(std::move(source));
  }

  {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) requireUndamaged(dir);
  }
  Database db(dir, DirMode::kCreate, format);
  Embedder embedder(vocab);

  // Documents already recorded: a path seen again keeps its document number
  // (the library replaces its chunks and keeps its object).
  std::map<std::string, uint32_t> existing;
  uint32_t next_doc = 1;
  for (const JsonValue& doc : queryObjects(db.get(), kDocumentType, "", "")) {
    const auto doc_id = static_cast<uint32_t>(doc.unsignedMember("doc_id"));
    existing[doc.stringMember("path")] = doc_id;
    next_doc = std::max(next_doc, doc_id + 1);
  }
  // Document numbers are handed out before the threads start, in file order.
  for (const auto& source : sources) {
    const auto it = existing.find(source->path);
    source->doc_id = it != existing.end() ? it->second : next_doc++;
  }

  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);

  // The library splits each file into pages and chunks and records it; the
  // threads take whole files.
  std::atomic<std::size_t> next_file{0};
  std::atomic<std::size_t> chunks_done{0};
  std::atomic<std::size_t> files_done{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::string error;
  auto worker = [&] {
    for (;;) {
      if (g_interrupted || failed) return;
      const std::size_t f = next_file.fetch_add(1);
      if (f >= sources.size()) return;
      SourceFile& source = *sources[f];
      source.status = tsrk_insert_document(db.get(), embedder.get(), source.bytes.data(),
                                           source.bytes.size(), source.doc_id, source.path.c_str(),
                                           source.markdown ? 1 : 0, &source.stored);
      if (source.status != TSRK_OK && source.status != TSRK_ERR_INVALID_ARGUMENT) {
        std::lock_guard<std::mutex> lock(error_mu);
        error = "inserting " + source.path + " failed: " + tsrk_error_string(source.status);
        failed = true;
        return;
      }
      chunks_done.fetch_add(source.stored.chunks);
      files_done.fetch_add(1);
    }
  };

  const bool show_bar = !args.has("quiet") && isatty(STDERR_FILENO) != 0;
  // About one chunk per 400 bytes of text, until the files tell.
  ProgressBar bar(sources.size(), std::max<std::size_t>(1, total_bytes / 400), show_bar);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < jobs; ++i) threads.emplace_back(worker);
  while (files_done.load() < sources.size() && !failed && !g_interrupted) {
    bar.update(files_done.load(), chunks_done.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::thread& thread : threads) thread.join();
  bar.finish(files_done.load(), chunks_done.load());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (failed) throw CliError(error + "; nothing saved");
  if (g_interrupted) {
    std::fprintf(stderr,
                 "tessark ingest: interrupted; nothing saved, %s keeps its last saved state\n",
                 dir.c_str());
    return 130;
  }

  std::size_t pages = 0;
  std::size_t chunks = 0;
  std::size_t ingested = 0;
  std::size_t replaced = 0;
  for (const auto& source : sources) {
    if (source->status == TSRK_ERR_INVALID_ARGUMENT) {
      std::fprintf(stderr, "tessark ingest: skipping %s: binary or not UTF-8 text\n",
                   source->path.c_str());
      ++skipped;
    } else if (source->stored.chunks == 0) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", source->path.c_str());
      ++skipped;
    } else {
      ++ingested;
      if (existing.count(source->path) != 0) ++replaced;
      pages += source->stored.pages;
      chunks += source->stored.chunks;
    }
  }
  db.save();
  std::printf("ingested %zu files (%zu new, %zu replaced), %zu pages, %zu chunks", ingested,
              ingested - replaced, replaced, pages, chunks);
  std::printf(" in %.1f s (%.0f chunks/s, %u jobs)", seconds,
              seconds > 0 ? static_cast<double>(chunks) / seconds : 0.0, jobs);
  if (skipped > 0) std::printf("; skipped %zu", skipped);
  std::printf("\n");
  return 0;
}

}  // namespace tessark::cli
