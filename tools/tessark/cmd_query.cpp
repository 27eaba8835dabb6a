#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "args.h"
#include "cli_db.h"
#include "commands.h"
#include "json_text.h"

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

struct ResultsDeleter {
  void operator()(tsrk_results* results) const { tsrk_query_free(results); }
};

// The first line of a passage, cut at a character boundary to fit a row.
std::string firstLine(const std::string& text, std::size_t max_bytes) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() <= max_bytes) return line;
  std::size_t cut = max_bytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "...";
}

}  // namespace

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
  const std::string dir = args.required("db");
  std::string question;
  for (const std::string& word : args.positional())
    question += (question.empty() ? "" : " ") + word;
  if (question.empty()) throw UsageError("no question given");
  const bool has_word = std::any_of(question.begin(), question.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || std::isalnum(b) != 0;
  });
  if (!has_word) throw UsageError("the question has no word in it");
  tsrk_query_options options;
  tsrk_default_query_options(&options);
  options.top_k = static_cast<int32_t>(args.integer("top-k", 10, 1, 10000));
  options.use_kg = args.has("kg") && !args.has("no-kg") ? 1 : 0;
  const std::string ranking = args.value("ranking", "hybrid");
  if (ranking == "hybrid") {
    options.ranking = TSRK_RANKING_HYBRID;
  } else if (ranking == "classic") {
    options.ranking = TSRK_RANKING_CLASSIC;
  } else {
    throw UsageError("--ranking must be hybrid or classic, not '" + ranking + "'");
  }
  const std::string vocab = findVocabulary(args.value("vocab"));

  Database db(dir, DirMode::kExisting);
  Embedder embedder(vocab);
  const std::unique_ptr<tsrk_results, ResultsDeleter> results(
      tsrk_query_text_ex(db.get(), embedder.get(), question.c_str(), &options));
  if (!results) throw CliError("the query failed");

  // Document numbers back to the paths the ingest recorded.
  std::map<uint32_t, std::string> paths;
  auto pathOf = [&](uint32_t doc) -> const std::string& {
    auto it = paths.find(doc);
    if (it == paths.end()) {
      const auto docs = queryObjects(db.get(), kDocumentType, "doc_id", std::to_string(doc));
      const std::string path =
          docs.empty() ? "doc " + std::to_string(doc) : docs.front().stringMember("path");
      it = paths.emplace(doc, path).first;
    }
    return it->second;
  };

  const int32_t count = tsrk_result_count(results.get());
  const bool json = args.has("json");
  std::string out;
  if (json) {
    out = "{\"question\":" + jsonQuote(question) + ",\"ranking\":" + jsonQuote(ranking) +
          ",\"results\":[";
  }
  int rank = 0;
  for (int32_t i = 0; i < count; ++i) {
    const tsrk_results* r = results.get();
    const bool expansion = tsrk_result_is_expansion(r, i) != 0;
    const uint32_t doc = tsrk_result_doc_id(r, i);
    const std::string text = tsrk_result_text(r, i);
    tsrk_result_row row;
    row.struct_size = sizeof row;
    const int32_t copies = tsrk_result_row_get(r, i, &row) == TSRK_OK ? row.copies : 0;
    if (json) {
      // Rows the graph added carry no rank: only the ranked ones count up to
      // --top-k.
      const std::string rank_text = expansion ? "null" : std::to_string(++rank);
      out += std::string(i ? "," : "") + "{\"rank\":" + rank_text +
             ",\"chunk_id\":" + std::to_string(tsrk_result_chunk_id(r, i)) +
             ",\"score\":" + jsonNumber(tsrk_result_score(r, i)) +
             ",\"doc_id\":" + std::to_string(doc) + ",\"path\":" + jsonQuote(pathOf(doc)) +
             ",\"page\":" + std::to_string(tsrk_result_page(r, i)) +
             ",\"expansion\":" + (expansion ? "true" : "false") +
             ",\"bm25\":" + jsonNumber(tsrk_result_bm25_score(r, i)) +
             ",\"vector\":" + jsonNumber(tsrk_result_vector_score(r, i)) +
             ",\"page_score\":" + jsonNumber(tsrk_result_page_score(r, i)) +
             ",\"fused\":" + jsonNumber(tsrk_result_fused_score(r, i)) +
             ",\"copies\":" + std::to_string(copies) + ",\"text\":" + jsonQuote(text) + "}";
      continue;
    }
    char head[64];
    if (expansion) {
      std::snprintf(head, sizeof head, "%3s  %6s", "kg", "-");
    } else {
      std::snprintf(head, sizeof head, "%3d  %6.3f", ++rank, tsrk_result_score(r, i));
    }
    const std::string also =
        copies > 0 ? "  (+" + std::to_string(copies) + (copies == 1 ? " copy)" : " copies)") : "";
    std::printf("%s  %s  p.%u  %s%s\n", head, pathOf(doc).c_str(), tsrk_result_page(r, i),
                firstLine(text, 72).c_str(), also.c_str());
    if (args.has("explain")) {
      if (expansion) {
        std::printf("             found through the knowledge graph (no scores)\n");
      } else {
        std::printf("             bm25 %.3f  vector %.3f  page %.3f  fused %.3f\n",
                    tsrk_result_bm25_score(r, i), tsrk_result_vector_score(r, i),
                    tsrk_result_page_score(r, i), tsrk_result_fused_score(r, i));
      }
    }
  }
  const std::string context = tsrk_result_context_string(results.get());
  if (json) {
    out += "],\"context\":" + jsonQuote(context) + "}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (count == 0) std::printf("no passages found\n");
  if (args.has("context")) std::printf("\n%s", context.c_str());
  return 0;
}

}  // namespace tessark::cli
