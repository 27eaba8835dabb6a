// The two storage formats of a data directory side by side, through the C
// interface only, as an application sees them. bench/format_bench.sh drives
// it (and fts5_bench, the SQLite FTS5 peer) and prints the table of
// bench/format.md. One subcommand per figure, each printing one JSON line:
//
//   format_bench questions --held-out=FILE [--count=1000] [--seed=7]
//       questions, one a line: 3 to 6 words drawn in order from passages that
//       were not stored (words of 3 or more characters, common words left out)
//   format_bench build --dir=DIR --passages=FILE --vocab=FILE [--count=N]
//                      [--copies=K] [--threads=T]
//       a new classic directory: the first N passages (all by default), K
//       times, copy c > 0 with " (copy c)" appended; hashed embedder,
//       tsrk_insert_text_batch in batches of 1,000, document i / 20 + 1,
//       page (i % 20) / 5 + 1 for item i, default config (KG on), then saved
//   format_bench upgrade --dir=DIR           tsrk_upgrade, timed
//   format_bench open --dir=DIR [--phases]
//       tsrk_open timed in this fresh process; --phases also stamps each log
//       line the open writes (stderr is read through a pipe by a thread)
//   format_bench query1 --dir=DIR --vocab=FILE --question=TEXT
//       what `tessark query` does for one question (embedder, open, one
//       hybrid tsrk_query_text_ex with KG rows, top 10, every row read), for
//       timing a fresh process from outside (see `spawn`)
//   format_bench query --dir=DIR --vocab=FILE --questions=FILE [--count=1000]
//       RssAnon before and after the open and after the questions, and the
//       p50 / p95 of hybrid tsrk_query_text_ex (default options) per pass
//   format_bench save --dir=DIR --vocab=FILE --passages=FILE [--count=1000]
//       open, tsrk_insert_text of the first `count` passages (the first one
//       timed apart, RssAnon before and after), tsrk_save timed
//   format_bench compare --a=DIR --b=DIR --vocab=FILE --questions=FILE [--count=200]
//       the same questions on both directories: ids, order and scores
//   format_bench spawn [--runs=9] -- PROGRAM ARGS...
//       runs the program `runs` times, output discarded, and gives the wall
//       time and peak RSS (wait4's ru_maxrss) of each whole process
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "tessark.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessark::bench::statusKb;

// Elapsed time since `start` in milliseconds, kept as a double so that parts of a millisecond
// survive. The steady clock never steps back, so a change of the system time cannot bend a figure.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Exits with status 1 from wherever it is called. std::exit does not unwind the stack, so the
// callers' local objects are not destroyed and an open database is not closed. Because it never
// returns, callers can use a value right after the check that would have failed.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "format_bench: %s\n", message.c_str());
  std::exit(1);
}

// --name=value arguments after the subcommand.
class Options {
 public:
  // Parses argv from index `first` on. Each argument must begin with "--"; a bare "--" ends the
  // parsing and leaves the rest to another program. When a name is given twice, the later value
  // replaces the earlier one.
  Options(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--") {
        // An argv index, which equals argc when nothing follows the "--"; runSpawn checks for
        // that.
        rest_first_ = i + 1;
        break;
      }
      if (arg.rfind("--", 0) != 0) fail("unexpected argument " + arg);
      const std::size_t eq = arg.find('=');
      // For "--count=50" the '=' is at index 7, so the key is substr(2, 5) = "count" and the value
      // "50". Without an '=', as in "--phases", the whole rest is the key and the value is empty,
      // which is enough for has().
      values_[arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
          eq == std::string::npos ? "" : arg.substr(eq + 1);
    }
  }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // For options a subcommand cannot do without: a missing one ends the program. Only presence is
  // checked, so "--dir=" yields an empty string.
  std::string text(const std::string& name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) fail("--" + name + "= is required");
    return it->second;
  }
  // The fallback applies only when the option is absent. Text that is given goes through strtol in
  // base 10, which stops at the first character that is not part of a number.
  long number(const std::string& name, long fallback) const {
    const auto it = values_.find(name);
    return it == values_.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
  int restFirst() const { return rest_first_; }

 private:
  std::map<std::string, std::string> values_;
  // Stays -1 when there was no "--", which tells runSpawn that no program was named.
  int rest_first_ = -1;
};

// Returns at most `limit` lines without their newlines; a file that cannot be opened ends the
// program.
std::vector<std::string> readLines(const std::string& path, std::size_t limit = SIZE_MAX) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path);
  std::vector<std::string> lines;
  // The limit is tested before getline, so no line is read just to be thrown away. Moving from
  // `line` is fine because getline clears it before filling it again.
  for (std::string line; lines.size() < limit && std::getline(in, line);) {
    lines.push_back(std::move(line));
  }
  return lines;
}

// Nearest-rank percentile: the result is a value that was measured, not an interpolation. With 9
// values and p = 0.5, ceil(4.5) - 1 = 4 picks the fifth smallest; with 10 values index 4 is again
// picked, the lower middle. The vector is taken by value, so sorting leaves the caller's order
// alone. An empty input gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * values.size())) - 1;
  return values[std::min(index, values.size() - 1)];
}

std::string formatName(int32_t format) {
  return format == TSRK_FORMAT_MAPPED    ? "mapped"
         : format == TSRK_FORMAT_CLASSIC ? "classic"
                                         : "unknown";
}

// `format` for a directory without chunk files yet.
tsrk_db* openDir(const std::string& dir, int32_t format = TSRK_FORMAT_DEFAULT) {
  tsrk_config config;
  tsrk_default_config(&config);
  // The config only borrows the characters of `dir`, so the string has to outlive the open call;
  // the reference parameter ensures that here.
  config.data_dir = dir.c_str();
  const tsrk_open_options options{sizeof(tsrk_open_options), format};
  tsrk_db* db = tsrk_open_ex(&config, &options);
  // Callers get a usable handle or the program ends, so none of them tests for null. They own the
  // handle and end it with tsrk_close_unsaved.
  if (db == nullptr) fail("cannot open " + dir);
  return db;
}

// Like openDir, returns a non-null handle or ends the program. The caller releases it with
// tsrk_embedder_destroy.
tsrk_embedder* makeEmbedder(const std::string& vocab) {
  tsrk_embedder* embedder = tsrk_embedder_create("format-bench", vocab.c_str(), 0);
  if (embedder == nullptr) fail("cannot load the vocabulary " + vocab);
  return embedder;
}

// ---- questions -------------------------------------------------------------

// The words a question leaves out (as the FTS5 side drops them too).
bool commonWord(const std::string& lower) {
  // Entries must be lower case, since the caller passes a lowered copy. One- and two-letter words
  // need no entry, because runQuestions drops them by length.
  static const char* const kCommon[] = {
      "the",   "and",  "for",   "with",  "was",   "are",   "were",   "been",  "has",   "have",
      "had",   "does", "did",   "will",  "would", "could", "should", "may",   "might", "can",
      "this",  "that", "these", "those", "she",   "they",  "you",    "his",   "her",   "its",
      "not",   "how",  "what",  "why",   "when",  "where", "which",  "who",   "whom",  "whose",
      "there", "from", "but",   "all",   "any",   "our",   "your",   "their", "into",  "also"};
  for (const char* w : kCommon) {
    if (lower == w) return true;
  }
  return false;
}

// One generator, seeded from --seed, drives the passage order, the question lengths and the word
// choice, so with the same standard library the same seed and file print the same questions.
// Adding or removing a draw anywhere changes every question after it.
int runQuestions(const Options& o) {
  const std::vector<std::string> held = readLines(o.text("held-out"));
  const auto count = static_cast<std::size_t>(o.number("count", 1000));
  std::mt19937_64 rng(static_cast<uint64_t>(o.number("seed", 7)));
  std::vector<std::size_t> order(held.size());
  // Shuffling indices rather than the texts visits each passage at most once, so a passage never
  // yields two questions.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t written = 0;
  for (std::size_t index : order) {
    if (written == count) break;
    std::vector<std::string> words;
    const std::string& text = held[index];
    for (std::size_t i = 0; i < text.size();) {
      // Anything that is not a letter or digit separates words, so "don't" becomes "don" and "t".
      // The cast matters because the ctype functions are undefined for negative char values, which
      // bytes above 0x7f can be.
      if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
      std::string word = text.substr(i, j - i);
      std::string lower = word;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool has_letter = std::any_of(word.begin(), word.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
      });
      // The question keeps the original spelling; the lowered copy serves only the lookup.
      // Requiring a letter drops pure numbers such as "2024" but keeps "3rd".
      if (word.size() >= 3 && has_letter && !commonWord(lower)) words.push_back(word);
      i = j;
    }
    // Skipped passages do not count towards `written`, so the file needs more passages than
    // questions if some are too short.
    if (words.size() < 3) continue;
    // rng() % 4 is 0 to 3, so the draw is 3 to 6 words, capped by what the passage has: a draw of
    // 6 from 4 usable words gives 4.
    const std::size_t k = std::min<std::size_t>(words.size(), 3 + rng() % 4);
    // Positions are drawn instead of words so that the text order can be restored: shuffle, keep
    // the first k, sort. If 4, 0 and 2 are drawn, the question uses words 0, 2 and 4. Positions
    // are distinct, though a word that occurs twice in the passage can appear twice.
    std::vector<std::size_t> picks(words.size());
    for (std::size_t i = 0; i < picks.size(); ++i) picks[i] = i;
    std::shuffle(picks.begin(), picks.end(), rng);
    picks.resize(k);
    std::sort(picks.begin(), picks.end());
    std::string question;
    for (std::size_t p : picks) question += (question.empty() ? "" : " ") + words[p];
    std::printf("%s\n", question.c_str());
    ++written;
  }
  // The questions found so far are already printed by now; only the exit status and the message
  // tell the caller that the set is short.
  if (written < count) fail("too few held-out passages for the questions");
  return 0;
}

// ---- build and upgrade -----------------------------------------------------

int runBuild(const Options& o) {
  const std::string dir = o.text("dir");
  std::vector<std::string> passages =
      readLines(o.text("passages"), static_cast<std::size_t>(o.number("count", 0x7fffffff)));
  const long copies = o.number("copies", 1);
  const int threads = static_cast<int>(o.number("threads", 1));
  // The copies are never materialised: items are numbered 0 to total - 1, and a worker derives
  // each text from its number.
  const std::size_t total = passages.size() * static_cast<std::size_t>(copies);
  tsrk_embedder* embedder = makeEmbedder(o.text("vocab"));
  tsrk_db* db = openDir(dir, TSRK_FORMAT_CLASSIC);  // the mapped one is its upgrade

  // Items are claimed a batch at a time, so that with one thread the ids
  // follow the item order.
  constexpr std::size_t kBatch = 1000;
  // These two atomics are all that the workers modify together, apart from what the library does
  // with the shared database and embedder. `passages` is only read, and each worker has its own
  // batch vectors.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  auto work = [&] {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
    std::vector<uint32_t> docs, pages;
    for (;;) {
      // Each fetch_add hands out a disjoint range. With 2,500 items the claims start at 0, 1000
      // and 2000, the last one ending at 2500; later claims start at or beyond the total and end
      // the worker.
      const std::size_t first = next.fetch_add(kBatch);
      if (first >= total || failed) return;
      const std::size_t end = std::min(total, first + kBatch);
      texts.clear();
      pointers.clear();
      docs.clear();
      pages.clear();
      for (std::size_t i = first; i < end; ++i) {
        // With 3 passages, item 7 is copy 2 of passage 1 and gets " (copy 2)" appended, which
        // keeps its text distinct from the other copies.
        const std::size_t copy = i / passages.size();
        std::string text = passages[i % passages.size()];
        if (copy > 0) text += " (copy " + std::to_string(copy) + ")";
        texts.push_back(std::move(text));
        // Twenty items make a document and five a page: item 47 goes to document 47 / 20 + 1 = 3
        // and page 7 / 5 + 1 = 2.
        docs.push_back(static_cast<uint32_t>(i / 20 + 1));
        pages.push_back(static_cast<uint32_t>(i % 20 / 5 + 1));
      }
      // The pointers are taken only once `texts` has stopped growing. A reallocation moves the
      // strings, and a short string keeps its characters inside the object, so earlier c_str()
      // pointers would dangle.
      for (const std::string& t : texts) pointers.push_back(t.c_str());
      int32_t done = 0;
      const tsrk_status status =
          tsrk_insert_text_batch(db, embedder, static_cast<int32_t>(texts.size()), pointers.data(),
                                 docs.data(), pages.data(), nullptr, &done);
      if (status != TSRK_OK) {
        std::fprintf(stderr, "format_bench: insert of item %zu failed: %s\n", first + done,
                     tsrk_error_string(status));
        // The other workers see this at their next claim; batches already under way run to their
        // end.
        failed = true;
        return;
      }
      // `end` is a multiple of 1,000 except in a short last batch, so this reports at every 50,000
      // items, and also for a last batch that ends less than 1,000 past such a multiple.
      if (end % 50000 < kBatch) {
        std::fprintf(stderr, "format_bench: %zu of %zu chunks, %.0f s\n", end, total,
                     msSince(start) / 1000);
      }
    }
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread works as well; with --threads=1 no thread is
  // created.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (failed) fail("build failed");
  // Taken after the joins, so it lasts until the slowest worker is done. Loading the vocabulary
  // and opening the directory lie before `start` and are not included, and the chunks_per_s
  // printed below leaves out the save too.
  const double insert_ms = msSince(start);
  const auto save_start = Clock::now();
  if (tsrk_save(db) != TSRK_OK) fail("save failed");
  const double save_ms = msSince(save_start);
  // The save has already been made and timed above, so the close has nothing left to write.
  tsrk_close_unsaved(db);
  tsrk_embedder_destroy(embedder);
  std::printf(
      "{\"command\":\"build\",\"chunks\":%zu,\"threads\":%d,\"insert_s\":%.1f,"
      "\"chunks_per_s\":%.0f,\"save_s\":%.2f}\n",
      total, threads, insert_ms / 1000, total / (insert_ms / 1000), save_ms / 1000);
  return 0;
}

int runUpgrade(const Options& o) {
  const std::string dir = o.text("dir");
  tsrk_config config;
  tsrk_default_config(&config);
  config.data_dir = dir.c_str();
  const auto start = Clock::now();
  const tsrk_status status = tsrk_upgrade(&config);
  // Read before the status is looked at, so that the figure covers the tsrk_upgrade call alone.
  const double ms = msSince(start);
  if (status != TSRK_OK) fail(std::string("upgrade failed: ") + tsrk_error_string(status));
  std::printf("{\"command\":\"upgrade\",\"upgrade_ms\":%.1f}\n", ms);
  return 0;
}

// ---- open ------------------------------------------------------------------

// Reads what the library writes to stderr while it is redirected, and notes
// when each line arrived. The library writes each log line with one write(2).
class StderrStamps {
 public:
  // Points file descriptor 2 at a pipe and starts a thread that drains it, so that a writer does
  // not block on a full pipe. The pipe's own write descriptor is closed after dup2, leaving
  // descriptor 2 as the write end; while another stayed open in the process, the reader would
  // never see end of file.
  explicit StderrStamps(Clock::time_point origin) : origin_(origin) {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe");
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    read_fd_ = fds[0];
    // Started last, because readLoop uses read_fd_ at once.
    reader_ = std::thread([this] { readLoop(); });
  }
  // Puts stderr back and returns (ms since origin, line) for every line.
  std::vector<std::pair<double, std::string>> finish() {
    ::dup2(saved_, 2);
    ::close(saved_);
    // Putting the old stderr back closed the pipe's write end, so read returns 0 and the thread
    // ends; joining before that would wait forever. Call finish() exactly once and before
    // destruction, since destroying a std::thread that is still joinable terminates the program.
    reader_.join();
    ::close(read_fd_);
    // The reader has ended, so its lines can be read without a lock.
    return lines_;
  }

 private:
  void readLoop() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // One stamp per read: lines that arrive in the same chunk share it.
      const double at = msSince(origin_);
      partial.append(buffer, static_cast<std::size_t>(n));
      // Takes out every complete line. An unfinished tail stays in `partial` and gets the stamp of
      // the read that brings its newline.
      for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines_.emplace_back(at, partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }
  Clock::time_point origin_;
  // A duplicate of the original stderr, kept so that finish() can restore it.
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::vector<std::pair<double, std::string>> lines_;
};

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // An escape is six characters plus the terminator, so eight bytes suffice.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Resident kilobytes of each mapping of a file in `dir`, from
// /proc/self/smaps: {"vectors.bin":[kb, kb], ...}, one number per mapping.
std::string mappedFilesKb(const std::string& dir) {
  std::ifstream smaps("/proc/self/smaps");
  std::map<std::string, std::vector<long>> per_file;
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's header starts with a hexadecimal address range, so its '-' comes before its
    // first space. The second test is needed because attribute names such as "Anonymous:" also
    // begin with a hexadecimal digit.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      const std::size_t slash = line.find('/');
      // Cleared at every header, so that the Rss line of an anonymous or foreign mapping is not
      // credited to the file before it.
      current.clear();
      if (slash != std::string::npos) {
        const std::string path = line.substr(slash);
        const std::size_t cut = path.rfind('/');
        // The first test accepts files directly inside an absolute `dir`: for /tmp/d it takes
        // /tmp/d/vectors.bin but not /tmp/d/sub/x. The second finds a relative `dir` within the
        // full path.
        if (path.compare(0, cut, dir) == 0 || path.find("/" + dir + "/") != std::string::npos) {
          current = path.substr(cut + 1);
        }
      }
    } else if (!current.empty() && line.rfind("Rss:", 0) == 0) {
      // strtol skips the padding after "Rss:" and stops before the unit. A file mapped twice gets
      // two numbers, in the order of the mappings.
      per_file[current].push_back(std::strtol(line.c_str() + 4, nullptr, 10));
    }
  }
  // The map is sorted by name, so the output order is stable between runs; with no matching file
  // the result is "{}".
  std::string out = "{";
  for (const auto& [name, kbs] : per_file) {
    out += (out.size() > 1 ? ",\"" : "\"") + name + "\":[";
    for (std::size_t i = 0; i < kbs.size(); ++i) out += (i ? "," : "") + std::to_string(kbs[i]);
    out += "]";
  }
  return out + "}";
}

int runOpen(const Options& o) {
  const std::string dir = o.text("dir");
  const long anon_before = statusKb("RssAnon:");
  const auto start = Clock::now();
  std::unique_ptr<StderrStamps> stamps;
  if (o.has("phases")) stamps = std::make_unique<StderrStamps>(start);
  // A second clock, so that setting up the pipe and its thread does not count in open_ms. The
  // phase stamps are counted from `start` and include that setup.
  const auto open_start = Clock::now();
  tsrk_db* db = openDir(dir);
  const double open_ms = msSince(open_start);
  std::string phases;
  if (stamps) {
    // finish() also gives stderr back, and it runs after open_ms was taken, so the join costs the
    // figure nothing.
    for (const auto& [at, line] : stamps->finish()) {
      char head[32];
      // Each entry becomes a pair such as [12.3,"text of the line"], with a comma before all but
      // the first.
      std::snprintf(head, sizeof head, "%s[%.1f,", phases.empty() ? "" : ",", at);
      phases += head + jsonQuote(line) + "]";
    }
  }
  std::printf(
      "{\"command\":\"open\",\"format\":\"%s\",\"open_ms\":%.2f,\"rss_anon_kb_before\":%ld,"
      "\"rss_anon_kb\":%ld,\"rss_file_kb\":%ld,\"phases\":[%s]}\n",
      formatName(tsrk_db_format(db)).c_str(), open_ms, anon_before, statusKb("RssAnon:"),
      statusKb("RssFile:"), phases.c_str());
  tsrk_close_unsaved(db);
  return 0;
}

// ---- queries ---------------------------------------------------------------

struct ResultsDeleter {
  // Lets Results free its rows on every path; unique_ptr does not call the deleter for a null
  // pointer, so a failed query never reaches tsrk_query_free.
  void operator()(tsrk_results* r) const { tsrk_query_free(r); }
};
using Results = std::unique_ptr<tsrk_results, ResultsDeleter>;

int runQuery1(const Options& o) {
  const auto start = Clock::now();
  tsrk_embedder* embedder = makeEmbedder(o.text("vocab"));
  const double embedder_ms = msSince(start);
  const auto open_start = Clock::now();
  tsrk_db* db = openDir(o.text("dir"));
  const double open_ms = msSince(open_start);
  tsrk_query_options options;
  tsrk_default_query_options(&options);
  options.top_k = 10;
  options.use_kg = 1;  // as `tessark query` asks by default
  const std::string question = o.text("question");
  const auto query_start = Clock::now();
  Results results(tsrk_query_text_ex(db, embedder, question.c_str(), &options));
  if (!results) fail("query failed");
  // Taking the length of each text touches all of its bytes, so query_ms includes bringing the
  // rows' text into memory, as it would for a program that prints them.
  std::size_t bytes = 0;
  const int32_t count = tsrk_result_count(results.get());
  for (int32_t i = 0; i < count; ++i) bytes += std::strlen(tsrk_result_text(results.get(), i));
  const double query_ms = msSince(query_start);
  results.reset();
  // The mappings and the memory figures have to be read while the database is open, before the
  // close below can release them.
  const std::string files = mappedFilesKb(std::filesystem::absolute(o.text("dir")).string());
  const long anon = statusKb("RssAnon:"), file = statusKb("RssFile:"), hwm = statusKb("VmHWM:");
  tsrk_close_unsaved(db);
  tsrk_embedder_destroy(embedder);
  // total_ms is evaluated here, after the memory readings and the closing, so it is more than the
  // sum of the three parts.
  std::printf(
      "{\"command\":\"query1\",\"rows\":%d,\"text_bytes\":%zu,\"embedder_ms\":%.2f,"
      "\"open_ms\":%.2f,\"query_ms\":%.2f,\"total_ms\":%.2f,\"rss_anon_kb\":%ld,"
      "\"rss_file_kb\":%ld,\"vm_hwm_kb\":%ld,\"mapped_kb\":%s}\n",
      count, bytes, embedder_ms, open_ms, query_ms, msSince(start), anon, file, hwm, files.c_str());
  return 0;
}

int runQuery(const Options& o) {
  const std::vector<std::string> questions =
      readLines(o.text("questions"), static_cast<std::size_t>(o.number("count", 1000)));
  // The later passes repeat the same questions on memory the first has already touched, so
  // comparing the passes shows the cost of first use.
  const long passes = o.number("passes", 2);
  tsrk_embedder* embedder = makeEmbedder(o.text("vocab"));
  // The embedder keeps what it learns of each word: embedding every question
  // once first puts that in the baseline, so that what grows afterwards is
  // the database's.
  const long anon_embedder = statusKb("RssAnon:");
  float scratch[384];
  // Only the effect on the embedder counts; each vector overwrites the one before and none is
  // read.
  for (const std::string& q : questions) tsrk_embed_text(embedder, q.c_str(), scratch);
  const long anon_base = statusKb("RssAnon:");
  const auto open_start = Clock::now();
  tsrk_db* db = openDir(o.text("dir"));
  const double open_ms = msSince(open_start);
  // The growth over anon_base is what the open itself allocated.
  const long anon_open = statusKb("RssAnon:");
  const long file_open = statusKb("RssFile:");
  tsrk_query_options options;
  tsrk_default_query_options(&options);  // hybrid, top 10, no KG rows
  std::string out, files;
  long anon_after = 0, file_after = 0;
  std::size_t rows = 0;
  for (long pass = 0; pass < passes; ++pass) {
    std::vector<double> ms;
    ms.reserve(questions.size());
    for (const std::string& q : questions) {
      const auto start = Clock::now();
      Results results(tsrk_query_text_ex(db, embedder, q.c_str(), &options));
      if (!results) fail("query failed: " + q);
      rows += static_cast<std::size_t>(tsrk_result_count(results.get()));
      // Freed inside the timed span, so that a latency covers a query's whole life, and only one
      // result set exists at a time.
      results.reset();
      ms.push_back(msSince(start));
    }
    // Memory is read after the first pass only, so these figures do not depend on --passes,
    // whereas `rows` adds up over all passes.
    if (pass == 0) {
      anon_after = statusKb("RssAnon:");
      file_after = statusKb("RssFile:");
      files = mappedFilesKb(std::filesystem::absolute(o.text("dir")).string());
    }
    char part[160];
    // Each part begins with a comma because it is appended directly after the mapped_kb_after
    // value in the final line.
    std::snprintf(part, sizeof part,
                  ",\"pass%ld_p50_ms\":%.3f,\"pass%ld_p95_ms\":%.3f,\"pass%ld_mean_ms\":%.3f",
                  pass + 1, percentile(ms, 0.5), pass + 1, percentile(ms, 0.95), pass + 1,
                  std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size());
    out += part;
  }
  std::printf(
      "{\"command\":\"query\",\"format\":\"%s\",\"questions\":%zu,\"rows\":%zu,"
      "\"open_ms\":%.1f,\"rss_anon_kb_embedder\":%ld,\"rss_anon_kb_base\":%ld,"
      "\"rss_anon_kb_open\":%ld,\"rss_anon_kb_after\":%ld,\"rss_file_kb_open\":%ld,"
      "\"rss_file_kb_after\":%ld,\"mapped_kb_after\":%s%s}\n",
      formatName(tsrk_db_format(db)).c_str(), questions.size(), rows, open_ms, anon_embedder,
      anon_base, anon_open, anon_after, file_open, file_after, files.c_str(), out.c_str());
  tsrk_close_unsaved(db);
  tsrk_embedder_destroy(embedder);
  return 0;
}

// ---- save ------------------------------------------------------------------

int runSave(const Options& o) {
  const std::vector<std::string> passages =
      readLines(o.text("passages"), static_cast<std::size_t>(o.number("count", 1000)));
  tsrk_embedder* embedder = makeEmbedder(o.text("vocab"));
  const auto open_start = Clock::now();
  tsrk_db* db = openDir(o.text("dir"));
  const double open_ms = msSince(open_start);
  const long anon_open = statusKb("RssAnon:");
  const auto insert_start = Clock::now();
  double first_insert_ms = 0;
  // Far above the document numbers runBuild hands out from 1, so the new chunks do not join its
  // documents. The loop increments before the first use: items 0 to 19 get 0xF0000001, items 20 to
  // 39 get 0xF0000002.
  uint32_t doc = 0xF0000000u;
  for (std::size_t i = 0; i < passages.size(); ++i) {
    if (i % 20 == 0) ++doc;
    const tsrk_status status = tsrk_insert_text(db, embedder, passages[i].c_str(), doc,
                                                static_cast<uint32_t>(i % 20 / 5 + 1), nullptr);
    if (status != TSRK_OK) fail(std::string("insert failed: ") + tsrk_error_string(status));
    // Timed apart so that one-off work in the first insert shows; insert_ms still includes it.
    if (i == 0) first_insert_ms = msSince(insert_start);
  }
  const double insert_ms = msSince(insert_start);
  const long anon_inserted = statusKb("RssAnon:");
  const auto save_start = Clock::now();
  // This changes the directory: a later run on it opens with these passages already stored, so
  // comparable runs need a fresh copy each.
  if (tsrk_save(db) != TSRK_OK) fail("save failed");
  const double save_ms = msSince(save_start);
  std::printf(
      "{\"command\":\"save\",\"format\":\"%s\",\"inserted\":%zu,\"open_ms\":%.1f,"
      "\"insert_ms\":%.1f,\"first_insert_ms\":%.1f,\"save_ms\":%.1f,\"rss_anon_kb_open\":%ld,"
      "\"rss_anon_kb_inserted\":%ld,\"vm_hwm_kb\":%ld}\n",
      formatName(tsrk_db_format(db)).c_str(), passages.size(), open_ms, insert_ms, first_insert_ms,
      save_ms, anon_open, anon_inserted, statusKb("VmHWM:"));
  tsrk_close_unsaved(db);
  tsrk_embedder_destroy(embedder);
  return 0;
}

// ---- compare ---------------------------------------------------------------

struct Row {
  uint64_t id;
  float score;
  bool expansion;
};

// Copies the rows in rank order, so that equal indices in two such vectors mean equal ranks.
std::vector<Row> rowsOf(const tsrk_results* r) {
  std::vector<Row> rows;
  for (int32_t i = 0; i < tsrk_result_count(r); ++i) {
    rows.push_back(
        {tsrk_result_chunk_id(r, i), tsrk_result_score(r, i), tsrk_result_is_expansion(r, i) != 0});
  }
  return rows;
}

// Both databases are queried through the same embedder, so a difference comes from the directories
// and not from two embedders. Differences are only reported: the exit status is 0 even then, and a
// caller has to read the "differ" counts.
int runCompare(const Options& o) {
  const std::vector<std::string> questions =
      readLines(o.text("questions"), static_cast<std::size_t>(o.number("count", 200)));
  tsrk_embedder* embedder = makeEmbedder(o.text("vocab"));
  tsrk_db* a = openDir(o.text("a"));
  tsrk_db* b = openDir(o.text("b"));
  struct Mode {
    const char* name;
    int32_t ranking;
    int32_t use_kg;
  };
  // Each name becomes a key in the JSON output, followed by the ranking and the KG switch it
  // stands for.
  const Mode modes[] = {{"hybrid", TSRK_RANKING_HYBRID, 0},
                        {"hybrid_kg", TSRK_RANKING_HYBRID, 1},
                        {"classic", TSRK_RANKING_CLASSIC, 0}};
  std::string out;
  for (const Mode& mode : modes) {
    tsrk_query_options options;
    tsrk_default_query_options(&options);
    options.ranking = mode.ranking;
    options.use_kg = mode.use_kg;
    int differ = 0;
    double max_diff = 0;
    std::size_t rows = 0;
    std::string first_differing;
    for (const std::string& q : questions) {
      Results ra(tsrk_query_text_ex(a, embedder, q.c_str(), &options));
      Results rb(tsrk_query_text_ex(b, embedder, q.c_str(), &options));
      if (!ra || !rb) fail("query failed: " + q);
      const std::vector<Row> x = rowsOf(ra.get()), y = rowsOf(rb.get());
      rows += x.size();
      bool same = x.size() == y.size();
      // Stops at the first row that differs, so max_diff covers the rows up to and including that
      // one, and nothing when the row counts already differ.
      for (std::size_t i = 0; same && i < x.size(); ++i) {
        const double d = std::fabs(static_cast<double>(x[i].score) - y[i].score);
        max_diff = std::max(max_diff, d);
        // Ids and expansion flags must match exactly, scores within 1e-5: 0.5 and 0.500004 agree,
        // 0.5 and 0.50002 do not.
        same = x[i].id == y[i].id && x[i].expansion == y[i].expansion && d <= 1e-5;
      }
      if (!same) {
        ++differ;
        if (first_differing.empty()) first_differing = q;
      }
    }
    char part[200];
    std::snprintf(part, sizeof part,
                  "%s\"%s\":{\"differ\":%d,\"rows\":%zu,\"max_score_diff\":%.3g,\"first\":",
                  out.empty() ? "" : ",", mode.name, differ, rows, max_diff);
    // An empty "first" together with "differ":0 means that every question agreed in this mode.
    out += part + jsonQuote(first_differing) + "}";
  }
  std::printf(
      "{\"command\":\"compare\",\"format_a\":\"%s\",\"format_b\":\"%s\",\"questions\":%zu,%s}\n",
      formatName(tsrk_db_format(a)).c_str(), formatName(tsrk_db_format(b)).c_str(),
      questions.size(), out.c_str());
  tsrk_close_unsaved(a);
  tsrk_close_unsaved(b);
  tsrk_embedder_destroy(embedder);
  return 0;
}

// ---- spawn -----------------------------------------------------------------

int runSpawn(const Options& o, int argc, char** argv) {
  const int first = o.restFirst();
  if (first < 0 || first >= argc) fail("spawn needs -- PROGRAM ARGS...");
  const long runs = o.number("runs", 9);
  std::vector<double> wall, rss;
  for (long run = 0; run < runs; ++run) {
    // Started before the fork, so each wall time includes creating the process and loading the
    // program.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[first], argv + first);
      // Reached only when execvp fails. _Exit skips the atexit handlers and the flushing of stdio
      // buffers copied from the parent, and the non-zero status makes the parent stop below.
      std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, so the peak of an earlier run cannot hide a smaller
    // one; Linux reports ru_maxrss in kilobytes.
    if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4");
    wall.push_back(msSince(start));
    // The exit code is meaningful only after a normal exit, hence the order of the tests. A signal
    // or a non-zero status ends the whole measurement instead of averaging in a failed run.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail(std::string("the program failed: ") + argv[first]);
    }
    rss.push_back(static_cast<double>(usage.ru_maxrss));
  }
  // In the order of the runs, which percentile leaves intact by sorting a copy, so a slow first
  // run can be told from the rest.
  std::string list;
  for (double w : wall) list += (list.empty() ? "" : ",") + std::to_string(w);
  std::printf(
      "{\"command\":\"spawn\",\"runs\":%ld,\"wall_ms_median\":%.1f,\"wall_ms_min\":%.1f,"
      "\"wall_ms_max\":%.1f,\"maxrss_kb_median\":%.0f,\"maxrss_kb_min\":%.0f,"
      "\"maxrss_kb_max\":%.0f,\"wall_ms\":[%s]}\n",
      runs, percentile(wall, 0.5), *std::min_element(wall.begin(), wall.end()),
      *std::max_element(wall.begin(), wall.end()), percentile(rss, 0.5),
      *std::min_element(rss.begin(), rss.end()), *std::max_element(rss.begin(), rss.end()),
      list.c_str());
  return 0;
}

}  // namespace

// Exit statuses: 2 when no subcommand is given, 1 for any failure reported through fail(),
// otherwise what the subcommand returns.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: format_bench questions|build|upgrade|open|query1|query|save|compare|"
                 "spawn --name=value...\n");
    return 2;
  }
  const std::string command = argv[1];
  // Parsing starts at 2, after the program name and the subcommand, and comes before the dispatch,
  // so a malformed argument is reported even for an unknown command.
  const Options o(argc, argv, 2);
  if (command == "questions") return runQuestions(o);
  if (command == "build") return runBuild(o);
  if (command == "upgrade") return runUpgrade(o);
  if (command == "open") return runOpen(o);
  if (command == "query1") return runQuery1(o);
  if (command == "query") return runQuery(o);
  if (command == "save") return runSave(o);
  if (command == "compare") return runCompare(o);
  if (command == "spawn") return runSpawn(o, argc, argv);
  fail("unknown command " + command);
}
