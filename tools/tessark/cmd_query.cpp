/*
 * Turns a question typed on the command line into a list of matching passages. parseRequest
 * gathers and checks the options in a Request before the database or the embedder is opened;
 * runQuery then makes a single library query and hands the result set to printTable or printJson.
 * Both printers walk the rows by index and share a DocumentPaths, which reads document paths from
 * the same open database while the rows are being printed.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_fields.h"

namespace tessark::cli {
namespace {

constexpr const char* kHelp =
    "usage: tessark query --db DIR [--top-k N] [--ranking hybrid|classic] [--kg]\n"
    "                     [--json] [--context] [--explain] [--vocab FILE] QUESTION...\n"
    "\n"
    "Ranks the stored passages for the question and prints one row each: rank,\n"
    "score, document path, page and the first line of the passage. With --kg,\n"
    "rows found through the knowledge graph follow the ranked ones, marked \"kg\".\n"
    "\n"
    "  --db DIR         data directory\n"
    "  --top-k N        ranked rows (default 10)\n"
    "  --ranking MODE   hybrid (BM25 fused with vector search and page evidence,\n"
    "                   the default) or classic (vector similarity, page proximity\n"
    "                   and keyword overlap)\n"
    "  --kg             knowledge-graph rows after the ranked ones (off: on two\n"
    "                   evaluations they lowered nDCG@10 in place of ranked rows;\n"
    "                   --no-kg is still accepted)\n"
    "  --context        also print the context string, each passage labelled with\n"
    "                   its document and page\n"
    "  --explain        print each row's score parts\n"
    "  --json           one JSON document instead of the table (rows, score parts\n"
    "                   and the context string)\n"
    "  --vocab FILE     vocabulary the passages were embedded with\n";

// Lets unique_ptr release a result set through the library. unique_ptr skips its deleter for a
// null pointer, so a failed query never reaches tsrk_query_free.
struct ResultsDeleter {
  void operator()(tsrk_results* results) const { tsrk_query_free(results); }
};
using Results = std::unique_ptr<tsrk_results, ResultsDeleter>;

// The first line of a passage, cut at a character boundary to fit a row.
std::string firstLine(const std::string& text, std::size_t max_bytes) {
  // Without a newline find returns npos, and substr then takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() <= max_bytes) return line;
  // Three bytes are kept back for the dots, so max_bytes must be at least 3 or the subtraction
  // wraps. With 72 the cut starts at 69. Bytes of the form 10xxxxxx continue a UTF-8 character, so
  // the loop steps back to the byte that starts one: if a three-byte character fills bytes 68 to
  // 70, the cut moves to 68, the character is dropped whole and the row text is 71 bytes long.
  std::size_t cut = max_bytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

struct Request {
  std::string dir;
  std::string question;
  std::string ranking;
  std::string vocab;
  // Has no initializer, unlike the flags below; parseRequest fills it through
  // tsrk_default_query_options before setting single fields.
  tsrk_query_options options;
  bool json = false;
  bool context = false;
  bool explain = false;
};

Request parseRequest(const Args& args) {
  Request request;
  request.dir = args.required("db");
  // Joins the words with single spaces, so the question needs no quotes in the shell.
  for (const std::string& word : args.positional()) {
    request.question += (request.question.empty() ? "" : " ") + word;
  }
  if (request.question.empty()) throw UsageError("no question given");
  const bool has_word = std::any_of(request.question.begin(), request.question.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) != 0;
  });
  if (!has_word) throw UsageError("the question has no word in it");
  // Must precede the assignments below, which replace some of the defaults it writes.
  tsrk_default_query_options(&request.options);
  request.options.top_k = static_cast<int32_t>(args.integer("top-k", 10, 1, 10000));
  // --no-kg wins when both flags are given.
  request.options.use_kg = args.has("kg") && !args.has("no-kg") ? 1 : 0;
  request.ranking = args.value("ranking", "hybrid");
  if (request.ranking == "hybrid") {
    request.options.ranking = TSRK_RANKING_HYBRID;
  } else if (request.ranking == "classic") {
    request.options.ranking = TSRK_RANKING_CLASSIC;
  } else {
    throw UsageError("--ranking must be hybrid or classic, not '" + request.ranking + "'");
  }
  request.vocab = findVocabulary(args.value("vocab"));
  request.json = args.has("json");
  request.context = args.has("context");
  request.explain = args.has("explain");
  return request;
}

// Document numbers back to the paths the ingest recorded, each asked once.
class DocumentPaths {
 public:
  // The pointer is borrowed: the database must stay open as long as this object is used.
  explicit DocumentPaths(tsrk_db* db) : db_(db) {}
  // The reference stays valid while further documents are looked up, since std::map does not move
  // its elements on insertion.
  const std::string& of(uint32_t doc) {
    auto it = paths_.find(doc);
    if (it == paths_.end()) {
      // A document with no stored object gets a label such as "doc 7", and that label is cached
      // too, so the failed lookup is not repeated for its other rows.
      const auto docs = queryObjects(db_, kDocumentType, "doc_id", std::to_string(doc));
      const std::string path =
          docs.empty() ? "doc " + std::to_string(doc) : stringMember(docs.front(), "path");
      it = paths_.emplace(doc, path).first;
    }
    return it->second;
  }

 private:
  tsrk_db* db_;
  std::map<uint32_t, std::string> paths_;
};

// A row that cannot be read counts as having no copies, so the output carries on without the note.
int32_t copiesOf(const tsrk_results* r, int32_t i) {
  tsrk_result_row row;
  // Set before the call, to tell the library how large this caller's structure is.
  row.struct_size = sizeof row;
  return tsrk_result_row_get(r, i, &row) == TSRK_OK ? row.copies : 0;
}

// Score parts and the context string go into the document whatever --explain and --context say;
// those flags affect only the table. A row from the graph has null as its rank.
void printJson(const Request& request, const tsrk_results* r, DocumentPaths& paths) {
  Json rows = Json::array();
  int rank = 0;
  for (int32_t i = 0; i < tsrk_result_count(r); ++i) {
    const bool expansion = tsrk_result_is_expansion(r, i) != 0;
    const uint32_t doc = tsrk_result_doc_id(r, i);
    // Rows the graph added carry no rank: only the ranked ones count up to
    // --top-k.
    rows.push_back({{"rank", expansion ? Json() : Json(++rank)},
                    {"chunk_id", tsrk_result_chunk_id(r, i)},
                    {"score", jsonScore(tsrk_result_score(r, i))},
                    {"doc_id", doc},
                    {"path", paths.of(doc)},
                    {"page", tsrk_result_page(r, i)},
                    {"expansion", expansion},
                    {"bm25", jsonScore(tsrk_result_bm25_score(r, i))},
                    {"vector", jsonScore(tsrk_result_vector_score(r, i))},
                    {"page_score", jsonScore(tsrk_result_page_score(r, i))},
                    {"fused", jsonScore(tsrk_result_fused_score(r, i))},
                    {"copies", copiesOf(r, i)},
                    {"text", tsrk_result_text(r, i)}});
  }
  const Json answer = {{"question", request.question},
                       {"ranking", request.ranking},
                       {"results", std::move(rows)},
                       {"context", tsrk_result_context_string(r)}};
  std::printf("%s\n", dumpJson(answer).c_str());
}

void printTable(const Request& request, const tsrk_results* r, DocumentPaths& paths) {
  const int32_t count = tsrk_result_count(r);
  int rank = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bool expansion = tsrk_result_is_expansion(r, i) != 0;
    char head[64];
    // Both forms fill the same eleven columns: three for the rank, two spaces, six for the score.
    // A first row scoring 0.873 gives "  1   0.873", and rank moves on only in that branch.
    if (expansion) {
      std::snprintf(head, sizeof head, "%3s  %6s", "kg", "-");
    } else {
      std::snprintf(head, sizeof head, "%3d  %6.3f", ++rank, tsrk_result_score(r, i));
    }
    const int32_t copies = copiesOf(r, i);
    // One copy gives "  (+1 copy)", three give "  (+3 copies)", none gives nothing.
    const std::string also =
        copies > 0 ? "  (+" + std::to_string(copies) + (copies == 1 ? " copy)" : " copies)") : "";
    // The temporary strings behind the c_str() calls live until the end of this statement, so they
    // must not be moved out of it as bare pointers.
    std::printf("%s  %s  p.%u  %s%s\n", head, paths.of(tsrk_result_doc_id(r, i)).c_str(),
                tsrk_result_page(r, i), firstLine(tsrk_result_text(r, i), 72).c_str(),
                also.c_str());
    if (!request.explain) continue;
    if (expansion) {
      std::printf("             found through the knowledge graph (no scores)\n");
    } else {
      std::printf("             bm25 %.3f  vector %.3f  page %.3f  fused %.3f\n",
                  tsrk_result_bm25_score(r, i), tsrk_result_vector_score(r, i),
                  tsrk_result_page_score(r, i), tsrk_result_fused_score(r, i));
    }
  }
  if (count == 0) std::printf("no passages found\n");
  if (request.context) std::printf("\n%s", tsrk_result_context_string(r));
}

}  // namespace

// There is no action word here, so parsing starts at first itself. Help is answered before
// parseRequest, which would otherwise demand --db and a question.
int runQuery(int argc, char** argv, int first) {
  const Args args(argc, argv, first,
                  {{"db", true},
                   {"top-k", true},
                   {"ranking", true},
                   {"no-kg", false},
                   {"kg", false},
                   {"json", false},
                   {"context", false},
                   {"explain", false},
                   {"vocab", true}});
  if (args.help()) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const Request request = parseRequest(args);
  Database db(request.dir, DirMode::kExisting);
  Embedder embedder(request.vocab);
  // Declared after the database and the embedder, so the result set is freed before either of them
  // is destroyed.
  const Results results(
      tsrk_query_text_ex(db.get(), embedder.get(), request.question.c_str(), &request.options));
  // Null means failure; a question that matches nothing yields a result set with no rows, which
  // the printers handle.
  if (!results) throw CliError("the query failed");
  DocumentPaths paths(db.get());
  if (request.json) {
    printJson(request, results.get(), paths);
  } else {
    printTable(request, results.get(), paths);
  }
  return 0;
}

}  // namespace tessark::cli
