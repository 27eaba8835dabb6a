#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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
#include "json_fields.h"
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
// An atomic built on a lock could deadlock if the signal arrived while the interrupted thread held
// that lock, so such a platform fails to compile.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Sets a flag and no more, since little else is allowed in a signal handler. Workers look at it
// between chunks, the waiting main thread about every 50 ms.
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

// From stat(), not std::filesystem: the standard library's file clock has
// an epoch of its own, and the recorded time should read the same to any
// program (the Python package records it too).
int64_t mtimeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// CRC-32 above Adler-32 of the text: defined bytes for bytes, so a record
// written by one program is understood by another, and both sums are at
// hand in zlib (and Python's zlib module).
uint64_t textHash(const std::string& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  uLong adler = adler32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = crc32(crc, data, step);
    adler = adler32(adler, data, step);
    data += step;
    left -= step;
  }
  return (static_cast<uint64_t>(crc) << 32) | static_cast<uint32_t>(adler);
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

struct Options {
  std::string dir;
  std::vector<std::string> paths;
  unsigned jobs = 1;
  std::string vocab;
  int32_t format = TSRK_FORMAT_DEFAULT;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool show_bar = false;
  bool prune = false;
};

Options parseOptions(const Args& args) {
  Options o;
  o.dir = args.required("db");
  o.paths = args.positional();
  if (o.paths.empty()) throw UsageError("no files or directories to ingest");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  o.jobs = static_cast<unsigned>(args.integer("jobs", cores, 1, 256));
  o.vocab = findVocabulary(args.value("vocab"));
  if (args.has("format")) o.format = parseFormat(args.value("format"));
  o.include = splitPatterns(args.value("include"));
  o.exclude = splitPatterns(args.value("exclude"));
  o.show_bar = !args.has("quiet") && isatty(STDERR_FILENO) != 0;
  o.prune = args.has("prune");
  return o;
}

// A document already recorded: a path seen again keeps its document number
// (the library replaces its chunks and keeps its object), and one that has
// not changed since is passed over.
struct Recorded {
  uint64_t object_id = 0;
  uint32_t doc_id = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  uint64_t hash = 0;
};

struct Recorder {
  std::map<std::string, Recorded> by_path;
  uint32_t next_doc = 1;
};

Recorder readRecorded(tsrk_db* db) {
  Recorder recorder;
  for (const Json& doc : queryObjects(db, kDocumentType, "", "")) {
    Recorded r;
    r.object_id = unsignedMember(doc, "id");
    r.doc_id = static_cast<uint32_t>(unsignedMember(doc, "doc_id"));
    r.size = unsignedMember(doc, "size");
    r.mtime = static_cast<int64_t>(unsignedMember(doc, "mtime"));
    r.hash = unsignedMember(doc, "hash");
    recorder.by_path[stringMember(doc, "path")] = r;
    recorder.next_doc = std::max(recorder.next_doc, r.doc_id + 1);
  }
  return recorder;
}

// The file's bytes when it is to be ingested; nullptr for one passed over
// (counted in `skipped`, with a warning for what a user would want to know).
std::unique_ptr<SourceFile> readSource(const fs::path& path, const Recorder& recorder,
                                       Skipped& skipped) {
  auto source = std::make_unique<SourceFile>();
  source->path = path.string();
  source->markdown = isMarkdown(path);
  std::error_code ec;
  source->size = static_cast<uint64_t>(fs::file_size(path, ec));
  source->mtime = mtimeOf(path);
  const auto known = recorder.by_path.find(source->path);
  const bool recorded = known != recorder.by_path.end();
  if (recorded && known->second.size == source->size && known->second.mtime == source->mtime &&
      source->mtime != 0) {
    ++skipped.unchanged;
    return nullptr;
  }
  std::string error;
  if (!readSourceBytes(source->path, source->bytes, error)) {
    std::fprintf(stderr, "tessark ingest: skipping %s: %s\n", path.c_str(), error.c_str());
    ++skipped.unreadable;
    return nullptr;
  }
  dropByteOrderMark(source->bytes);
  // Files plainly without text are passed over before they take a
  // document number.
  if (source->bytes.find('\0') != std::string::npos) {
    std::fprintf(stderr, "tessark ingest: skipping %s: binary\n", path.c_str());
    ++skipped.binary;
    return nullptr;
  }
  if (source->bytes.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", path.c_str());
    ++skipped.empty;
    return nullptr;
  }
  source->hash = textHash(source->bytes);
  if (recorded && known->second.hash == source->hash) {
    ++skipped.unchanged;  // touched, not changed
    return nullptr;
  }
  return source;
}

// Document numbers are handed out before the threads start, in file order.
std::vector<std::unique_ptr<SourceFile>> readSources(const std::vector<fs::path>& files,
                                                     Recorder& recorder, Skipped& skipped) {
  std::vector<std::unique_ptr<SourceFile>> sources;
  for (const fs::path& path : files) {
    std::unique_ptr<SourceFile> source = readSource(path, recorder, skipped);
    if (source == nullptr) continue;
    const auto known = recorder.by_path.find(source->path);
    source->doc_id = known != recorder.by_path.end() ? known->second.doc_id : recorder.next_doc++;
    sources.push_back(std::move(source));
  }
  return sources;
}

// The threads that embed and insert whole files, the library splitting each
// into pages and chunks and recording it. Stops early on the first failure
// or an interrupt.
class Inserter {
 public:
  Inserter(tsrk_db* db, tsrk_embedder* embedder, std::vector<std::unique_ptr<SourceFile>>& sources)
      : db_(db), embedder_(embedder), sources_(sources) {}

  // Runs `jobs` threads until every file is in, drawing the bar meanwhile;
  // the seconds it took.
  double run(unsigned jobs, bool show_bar) {
    std::size_t total_bytes = 0;
    for (const auto& source : sources_) total_bytes += source->bytes.size();
    // About one chunk per 400 bytes of text, until the files tell.
    ProgressBar bar(sources_.size(), std::max<std::size_t>(1, total_bytes / 400), show_bar);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i) threads.emplace_back([this] { work(); });
    while (files_done_.load() < sources_.size() && !failed_ && !g_interrupted) {
      bar.update(files_done_.load(), chunks_done_.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread& thread : threads) thread.join();
    bar.finish(files_done_.load(), chunks_done_.load());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  void work() {
    for (;;) {
      if (g_interrupted || failed_) return;
      const std::size_t f = next_file_.fetch_add(1);
      if (f >= sources_.size()) return;
      SourceFile& source = *sources_[f];
      if (!insert(source)) return;
      chunks_done_.fetch_add(source.stored.chunks);
      files_done_.fetch_add(1);
    }
  }

  bool insert(SourceFile& source) {
    const auto call = [&] {
      return tsrk_insert_document(db_, embedder_, source.bytes.data(), source.bytes.size(),
                                  source.doc_id, source.path.c_str(), source.markdown ? 1 : 0,
                                  &source.stored);
    };
    source.status = call();
    if (source.status == TSRK_ERR_INVALID_ARGUMENT) {
      // Not UTF-8: most often Latin-1, which every byte string is.
      source.bytes = latin1ToUtf8(source.bytes);
      source.latin1 = true;
      source.status = call();
    }
    if (source.status == TSRK_OK) return true;
    std::lock_guard<std::mutex> lock(error_mu_);
    error_ = "inserting " + source.path + " failed: " + tsrk_error_string(source.status);
    failed_ = true;
    return false;
  }

  tsrk_db* db_;
  tsrk_embedder* embedder_;
  std::vector<std::unique_ptr<SourceFile>>& sources_;
  std::atomic<std::size_t> next_file_{0};
  std::atomic<std::size_t> chunks_done_{0};
  std::atomic<std::size_t> files_done_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mu_;
  std::string error_;  // guarded by error_mu_ until the threads are joined
};

struct Totals {
  std::size_t ingested = 0;
  std::size_t replaced = 0;
  std::size_t pages = 0;
  std::size_t chunks = 0;
  std::size_t latin1 = 0;
  std::size_t pruned = 0;
};

// Records each ingested file as a document object: what tells an unchanged
// file next time, beside what the library keeps.
void recordDocuments(tsrk_db* db, const std::vector<std::unique_ptr<SourceFile>>& sources,
                     const Recorder& recorder, Skipped& skipped, Totals& totals) {
  for (const auto& source : sources) {
    if (source->stored.chunks == 0) {
      std::fprintf(stderr, "tessark ingest: skipping %s: no text in it\n", source->path.c_str());
      ++skipped.empty;
      continue;
    }
    if (source->latin1) {
      std::fprintf(stderr, "tessark ingest: %s is not UTF-8: read as Latin-1\n",
                   source->path.c_str());
      ++totals.latin1;
    }
    ++totals.ingested;
    if (recorder.by_path.count(source->path) != 0) ++totals.replaced;
    totals.pages += source->stored.pages;
    totals.chunks += source->stored.chunks;
    const Json document = {{"id", source->stored.object_id},  {"path", source->path},
                           {"doc_id", source->doc_id},        {"pages", source->stored.pages},
                           {"chunks", source->stored.chunks}, {"size", source->size},
                           {"mtime", source->mtime},          {"hash", source->hash}};
    check(tsrk_object_put(db, kDocumentType, dumpJson(document).c_str(), nullptr),
          "recording " + source->path + " failed");
  }
}

// Drops the documents recorded under the directories named whose files are
// gone; a document elsewhere is not this ingest's to judge. The number dropped.
std::size_t pruneGone(tsrk_db* db, const std::vector<std::string>& paths,
                      const Recorder& recorder) {
  std::vector<std::string> roots;
  for (const std::string& arg : paths) {
    std::error_code ec;
    if (fs::is_directory(arg, ec))
      roots.push_back(fs::absolute(arg).lexically_normal().string() + "/");
  }
  std::size_t pruned = 0;
  for (const auto& entry : recorder.by_path) {
    // Named, not bound: a lambda may not capture a structured binding in C++17.
    const std::string& path = entry.first;
    const Recorded& recorded = entry.second;
    const bool under = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return path.compare(0, root.size(), root) == 0;
    });
    std::error_code ec;
    if (!under || fs::exists(path, ec)) continue;
    for (uint64_t chunk : relationTargets(db, kSourceRelation, recorded.object_id)) {
      check(tsrk_remove_chunk(db, chunk), "removing a chunk of " + path + " failed");
    }
    check(tsrk_object_remove(db, recorded.object_id), "dropping " + path + " failed");
    ++pruned;
  }
  return pruned;
}

void printSummary(const Totals& totals, const Skipped& skipped, double seconds, unsigned jobs) {
  std::printf("ingested %zu files (%zu new, %zu replaced), %zu pages, %zu chunks", totals.ingested,
              totals.ingested - totals.replaced, totals.replaced, totals.pages, totals.chunks);
  std::printf(" in %.1f s (%.0f chunks/s, %u jobs)", seconds,
              seconds > 0 ? static_cast<double>(totals.chunks) / seconds : 0.0, jobs);
  if (skipped.total() > 0) {
    std::printf("; skipped %zu (%s)", skipped.total(), skipped.summary().c_str());
  }
  if (totals.latin1 > 0) std::printf("; %zu read as Latin-1", totals.latin1);
  if (totals.pruned > 0) std::printf("; pruned %zu gone", totals.pruned);
  std::printf("\n");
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
  const Options options = parseOptions(args);
  Skipped skipped;
  const std::vector<fs::path> files =
      collectFiles(options.paths, options.include, options.exclude, skipped);
  {
    std::error_code ec;
    if (fs::is_directory(options.dir, ec)) requireUndamaged(options.dir);
  }
  Database db(options.dir, DirMode::kCreate, options.format);
  Embedder embedder(options.vocab);
  Recorder recorder = readRecorded(db.get());
  std::vector<std::unique_ptr<SourceFile>> sources = readSources(files, recorder, skipped);

  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  Inserter inserter(db.get(), embedder.get(), sources);
  const double seconds = inserter.run(options.jobs, options.show_bar);
  if (inserter.failed()) throw CliError(inserter.error() + "; nothing saved");
  if (g_interrupted) {
    std::fprintf(stderr,
                 "tessark ingest: interrupted; nothing saved, %s keeps its last saved state\n",
                 options.dir.c_str());
    return 130;
  }

  Totals totals;
  recordDocuments(db.get(), sources, recorder, skipped, totals);
  if (options.prune) totals.pruned = pruneGone(db.get(), options.paths, recorder);
  db.save();
  printSummary(totals, skipped, seconds, options.jobs);
  return 0;
}

}  // namespace tessark::cli
