#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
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
#include "source_text.h"

namespace fs = std::filesystem;

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark ingest --db DIR [--vocab FILE] [--jobs N] [--format F] [--quiet]\n"
    "                      [--include PATTERNS] [--exclude PATTERNS] [--prune] PATH...\n"
    "\n"
    "Reads text and Markdown files (directories recursively: files ending in .txt,\n"
    ".text, .md, .markdown or .rst, and files without an extension, each also\n"
    "gzip'd as .gz), splits each into pages (a form feed, or in Markdown a level-1\n"
    "or level-2 heading, starts a page) and each page into chunks of at most 511\n"
    "bytes, embeds and stores them, and saves. Each file becomes a \"document\"\n"
    "object {path, doc_id, pages, chunks, size, mtime, hash} with a\n"
    "\"sourceDocument\" relation to each of its chunks. A file whose size and\n"
    "modification time (or content) are as recorded is passed over; one that\n"
    "changed has its chunks replaced. Text that is not UTF-8 is read as Latin-1,\n"
    "a byte-order mark is dropped. Binary, empty and unreadable files and broken\n"
    "symbolic links are skipped with a warning and counted in the last line.\n"
    "\n"
    "  --db DIR      data directory, created when missing\n"
    "  --vocab FILE  vocabulary to embed with (default: the one shipped with Tessark)\n"
    "  --jobs N      threads that embed and insert (default: number of cores)\n"
    "  --format F    classic or mapped: how a new directory keeps its files\n"
    "                (default mapped; an existing directory keeps its own,\n"
    "                see 'tessark upgrade')\n"
    "  --quiet       no progress bar (it is only drawn on a terminal anyway)\n"
    "  --include P   in directories, only files whose name matches one of the\n"
    "                comma-separated shell patterns P (e.g. '*.md,README*')\n"
    "  --exclude P   in directories, no file whose name matches one of P\n"
    "  --prune       drop the documents recorded under the directories given\n"
    "                whose files are gone\n"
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
  uint64_t size = 0;  // of the file as it lies on disk
  int64_t mtime = 0;  // nanoseconds since the epoch
  uint64_t hash = 0;  // of the text
  bool latin1 = false;
  tsrk_document_info stored{};
  tsrk_status status = TSRK_OK;
};

// Why files were passed over, for the last line.
struct Skipped {
  std::size_t binary = 0;
  std::size_t empty = 0;
  std::size_t unreadable = 0;
  std::size_t excluded = 0;
  std::size_t symlinks = 0;
  std::size_t unchanged = 0;

  std::size_t total() const {
    return binary + empty + unreadable + excluded + symlinks + unchanged;
  }
  std::string summary() const {
    std::string out;
    const auto add = [&](std::size_t n, const char* what) {
      if (n == 0) return;
      out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(unchanged, "unchanged");
    add(binary, "binary");
    add(empty, "empty");
    add(unreadable, "unreadable");
    add(excluded, "excluded");
    add(symlinks, "broken links");
    return out;
  }
};

std::vector<std::string> splitPatterns(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

bool matchesAny(const std::vector<std::string>& patterns, const std::string& name) {
  for (const std::string& p : patterns) {
    if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

int64_t mtimeOf(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

bool hasTextExtension(fs::path path) {
  // A gzip'd file counts by the name inside; Debian's own docs end in
  // ".Debian" (README.Debian.gz, changelog.Debian.gz).
  if (path.extension() == ".gz") {
    path = path.stem();
    if (path.extension() == ".Debian") return true;
  }
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext.empty() || ext == ".txt" || ext == ".text" || ext == ".md" || ext == ".markdown" ||
         ext == ".rst";
}

bool isMarkdown(fs::path path) {
  if (path.extension() == ".gz") path = path.stem();
  const std::string ext = path.extension().string();
  return ext == ".md" || ext == ".markdown" || ext == ".MD";
}

// Expands the arguments into files, in a stable order. Missing paths are an
// error before anything is read, so a typo changes nothing. In directories,
// files of other kinds or outside the patterns count as excluded, broken
// symbolic links as such.
std::vector<fs::path> collectFiles(const std::vector<std::string>& args,
                                   const std::vector<std::string>& include,
                                   const std::vector<std::string>& exclude, Skipped& skipped) {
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
      const std::string name = p.filename().string();
      if (name.rfind('.', 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;  // hidden files and directories (.git and the like)
      }
      std::error_code link_ec;
      if (it->is_symlink(link_ec) && !fs::exists(p, link_ec)) {
        std::fprintf(stderr, "tessark ingest: skipping %s: a broken symbolic link\n", p.c_str());
        ++skipped.symlinks;
        continue;
      }
      if (!it->is_regular_file()) continue;
      const bool wanted = include.empty() ? hasTextExtension(p) : matchesAny(include, name);
      if (!wanted || matchesAny(exclude, name)) {
        ++skipped.excluded;
        continue;
      }
      found.push_back(fs::absolute(p).lexically_normal());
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
  const Args args(argc, argv, first,
                  {{"db", true},
                   {"vocab", true},
                   {"jobs", true},
                   {"format", true},
                   {"quiet", false},
                   {"include", true},
                   {"exclude", true},
                   {"prune", false}});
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

  Skipped skipped;
  const std::vector<fs::path> files =
      collectFiles(args.positional(), splitPatterns(args.value("include")),
                   splitPatterns(args.value("exclude")), skipped);
  {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) requireUndamaged(dir);
  }
  Database db(dir, DirMode::kCreate, format);
  Embedder embedder(vocab);

  // Documents already recorded: a path seen again keeps its document number
  // (the library replaces its chunks and keeps its object), and one that has
  // not changed since is passed over.
  struct Recorded {
    uint64_t object_id = 0;
    uint32_t doc_id = 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    uint64_t hash = 0;
  };
  std::map<std::string, Recorded> existing;
  uint32_t next_doc = 1;
  for (const JsonValue& doc : queryObjects(db.get(), kDocumentType, "", "")) {
    Recorded r;
    r.object_id = doc.unsignedMember("id");
    r.doc_id = static_cast<uint32_t>(doc.unsignedMember("doc_id"));
    r.size = doc.unsignedMember("size");
    r.mtime = static_cast<int64_t>(doc.unsignedMember("mtime"));
    r.hash = doc.unsignedMember("hash");
    existing[doc.stringMember("path")] = r;
    next_doc = std::max(next_doc, r.doc_id + 1);
  }

  std::vector<std::unique_ptr<SourceFile>> sources;
  std::size_t total_bytes = 0;
  for (const fs::path& path : files) {
    auto source = std::make_unique<SourceFile>();
    source->path = path.string();
    source->markdown = isMarkdown(path);
    std::error_code ec;
    source->size = static_cast<uint64_t>(fs::file_size(path, ec));
    source->mtime = mtimeOf(path);
    const auto known = existing.find(source->path);
    if (known != existing.end() && known->second.size == source->size &&
        known->second.mtime == source->mtime && source->mtime != 0) {
      ++skipped.unchanged;
      continue;
    }
    std::string error;
    if (!readSourceBytes(source->path, source->bytes, error)) {
      std::fprintf(stderr, "tessark ingest: skipping %s: %s\n", path.c_str(), error.c_str());
      ++skipped.unreadable;
      continue;
    }
    dropByteOrderMark(source->bytes);
    // Files plainly without text are passed over before they take a
    // document number.
    if (source->bytes.find('\0') != std::string::npos) {
      std::fprintf(stderr, "tessark ingest: skipping %s: binary\n", path.c_str());
      ++skipped.binary;
      continue;
    }
    if (source->bytes.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", path.c_str());
      ++skipped.empty;
      continue;
    }
    source->hash = static_cast<uint64_t>(std::hash<std::string>{}(source->bytes));
    if (known != existing.end() && known->second.hash == source->hash) {
      ++skipped.unchanged;  // touched, not changed
      continue;
    }
    total_bytes += source->bytes.size();
    sources.push_back(std::move(source));
  }
  // Document numbers are handed out before the threads start, in file order.
  for (const auto& source : sources) {
    const auto it = existing.find(source->path);
    source->doc_id = it != existing.end() ? it->second.doc_id : next_doc++;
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
      const auto insert = [&] {
        return tsrk_insert_document(db.get(), embedder.get(), source.bytes.data(),
                                    source.bytes.size(), source.doc_id, source.path.c_str(),
                                    source.markdown ? 1 : 0, &source.stored);
      };
      source.status = insert();
      if (source.status == TSRK_ERR_INVALID_ARGUMENT) {
        // Not UTF-8: most often Latin-1, which every byte string is.
        source.bytes = latin1ToUtf8(source.bytes);
        source.latin1 = true;
        source.status = insert();
      }
      if (source.status != TSRK_OK) {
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
  std::size_t latin1 = 0;
  for (const auto& source : sources) {
    if (source->stored.chunks == 0) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", source->path.c_str());
      ++skipped.empty;
      continue;
    }
    if (source->latin1) {
      std::fprintf(stderr, "tessark ingest: %s is not UTF-8: read as Latin-1\n",
                   source->path.c_str());
      ++latin1;
    }
    ++ingested;
    if (existing.count(source->path) != 0) ++replaced;
    pages += source->stored.pages;
    chunks += source->stored.chunks;
    // What tells an unchanged file next time, beside what the library keeps.
    const std::string text = "{\"id\":" + std::to_string(source->stored.object_id) +
                             ",\"path\":" + jsonQuote(source->path) +
                             ",\"doc_id\":" + std::to_string(source->doc_id) +
                             ",\"pages\":" + std::to_string(source->stored.pages) +
                             ",\"chunks\":" + std::to_string(source->stored.chunks) +
                             ",\"size\":" + std::to_string(source->size) +
                             ",\"mtime\":" + std::to_string(source->mtime) +
                             ",\"hash\":" + std::to_string(source->hash) + "}";
    check(tsrk_object_put(db.get(), kDocumentType, text.c_str(), nullptr),
          "recording " + source->path + " failed");
  }
  std::size_t pruned = 0;
  if (args.has("prune")) {
    // Only under the directories named: a document elsewhere is not this
    // ingest's to judge.
    std::vector<std::string> roots;
    for (const std::string& arg : args.positional()) {
      std::error_code ec;
      if (fs::is_directory(arg, ec)) {
        roots.push_back(fs::absolute(arg).lexically_normal().string() + "/");
      }
    }
    for (const auto& [path, recorded] : existing) {
      const bool under = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        return path.compare(0, root.size(), root) == 0;
      });
      std::error_code ec;
      if (!under || fs::exists(path, ec)) continue;
      for (uint64_t chunk : relationTargets(db.get(), kSourceRelation, recorded.object_id)) {
        check(tsrk_remove_chunk(db.get(), chunk), "removing a chunk of " + path + " failed");
      }
      check(tsrk_object_remove(db.get(), recorded.object_id), "dropping " + path + " failed");
      ++pruned;
    }
  }
  db.save();
  std::printf("ingested %zu files (%zu new, %zu replaced), %zu pages, %zu chunks", ingested,
              ingested - replaced, replaced, pages, chunks);
  std::printf(" in %.1f s (%.0f chunks/s, %u jobs)", seconds,
              seconds > 0 ? static_cast<double>(chunks) / seconds : 0.0, jobs);
  if (skipped.total() > 0) {
    std::printf("; skipped %zu (%s)", skipped.total(), skipped.summary().c_str());
  }
  if (latin1 > 0) std::printf("; %zu read as Latin-1", latin1);
  if (pruned > 0) std::printf("; pruned %zu gone", pruned);
  std::printf("\n");
  return 0;
}

}  // namespace tessark::cli
