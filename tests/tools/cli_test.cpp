// Runs the built `tessark` binary in a temporary directory, as a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "json_fields.h"
#include "support/test_util.h"

namespace tessark::cli {
namespace {

using tessark::testing::corruptByte;
using tessark::testing::fileExists;
using tessark::testing::readFile;
using tessark::testing::truncateTo;
using tessark::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// What one run of the tool left behind. The status stays -1 unless the shell exited normally, so
// such a run cannot be mistaken for one that ended with the codes 0, 1 or 2 the tests expect.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps an argument so that the shell passes it on unchanged. Inside single quotes only the quote
// itself is special, so it is written as a closing quote, an escaped quote and an opening one:
// it's becomes 'it'\''s'. JSON arguments and paths with spaces depend on this.
std::string shellQuoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The last line of a text (without its newline).
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  // A text of one line has no newline left, and then the whole of it is taken. For "a\nb\n" the
  // loop leaves "a\nb", the newline is found at 1, and the result is "b".
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Gives each test a small set of documents, a database path and helpers that run the tool as a
// separate process. The helpers ingest, query and stats work on the directory named by db_, so a
// test that uses several directories sets db_ before calling them. Each run overwrites the same
// stdin, stdout and stderr files, so runs must follow one another; what a test needs later it
// keeps in the returned ToolRun.
class CliTest : public tessark::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Only the name is set here. Ingest makes the directory itself; the tests that begin with
    // another command create it first, since a missing directory is answered with "no database
    // at".
    db_ = path("db");
    fs::create_directories(path("docs/sub"));
    // The two headings of levels one and two make two pages of this file, each short enough for
    // one chunk. Many expected numbers below rest on that, so a change to this text has to be
    // followed through the tests.
    writeFile(path("docs/harbour.md"),
              "# Harbour\n"
              "The harbour master of Port Malden keeps the ferry timetable on a slate board.\n\n"
              "Fishing boats unload cod and herring at the north quay every morning.\n"
              "## Lighthouse\n"
              "The lighthouse on Kestrel Point was first lit in 1884 with a paraffin lamp.\n");
    // The form feed after "caves." starts page 2, so this file also gives two pages and two
    // chunks, and the whole set four of each.
    writeFile(path("docs/sub/valley.txt"),
              "The valley dairies make a hard cheese aged in limestone caves.\f"
              "The quarry above the village produced roofing tiles for the whole county.\n");
    // These two files are there to be skipped: the first holds nothing but white space, the second
    // is binary. The length 16 is given for the second because its literal contains NUL bytes, at
    // the first of which a plain string would end.
    writeFile(path("docs/empty.md"), "\n\n  \n");
    writeFile(path("docs/image.txt"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  }

  // Builds one shell command from the quoted arguments, runs it to its end and collects the exit
  // status and both outputs. It checks nothing itself, so that tests of failing commands can use
  // it as well.
  ToolRun run(const std::vector<std::string>& args, const std::string& input = "") {
    std::string command = shellQuoted(TESSARK_CLI_PATH);
    for (const std::string& arg : args) command += " " + shellQuoted(arg);
    // Standard input comes from a file even when input is empty. A command that reads it then
    // meets the end of the file at once instead of waiting on the terminal of whoever runs the
    // tests.
    const std::string in = path("stdin.txt");
    writeFile(in, input);
    command += " <" + shellQuoted(in) + " >" + shellQuoted(path("stdout.txt")) + " 2>" +
               shellQuoted(path("stderr.txt"));
    const int raw = std::system(command.c_str());
    ToolRun r;
    // std::system returns a wait status, not an exit code, and WEXITSTATUS has a meaning only when
    // WIFEXITED holds. The status is the shell's: for a tool ended by a signal a shell usually
    // reports a number above 128.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(path("stdout.txt"));
    r.err = readFile(path("stderr.txt"));
    return r;
  }

  // `format` for the tests that damage the classic format's files.
  ToolRun ingest(const char* format = nullptr, const char* jobs = "2") {
    std::vector<std::string> args = {"ingest", "--db", db_, "--jobs", jobs, path("docs")};
    // The option goes in right behind the subcommand, at begin() + 1, because the first word must
    // remain "ingest". With a null format the option is left out and the tool chooses the format
    // itself.
    if (format != nullptr) args.insert(args.begin() + 1, {"--format", format});
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("[Tessark ERROR]")));
    return r;
  }

  // A successful command's output as JSON; the library must not have
  // logged an error on the way.
  Json json(const ToolRun& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("[Tessark ERROR]")));
    try {
      return parseJson(r.out);
    } catch (const std::exception& e) {
      // Output that does not parse is recorded as a failure together with the text, and an empty
      // value is returned, so the log shows what the tool printed instead of only an exception
      // leaving the test.
      ADD_FAILURE() << e.what() << " in: " << r.out;
      return {};
    }
  }

  // The extra options are added behind the question, so these calls also rely on the tool
  // accepting options after a positional argument.
  Json query(const std::string& question, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"query", "--db", db_, "--json", question};
    args.insert(args.end(), extra.begin(), extra.end());
    return json(run(args));
  }

  Json stats() { return json(run({"stats", "--db", db_, "--json"})); }

  // A missing part or key gives 999999, a number no test expects. With 0 as the default, a renamed
  // key would pass unnoticed wherever a test expects 0, as for deleted_slots after a compact.
  static uint64_t section(const Json& stats, const char* part, const char* key) {
    const Json* s = findMember(stats, part);
    return s ? unsignedMember(*s, key, 999999) : 999999;
  }

  // The database directory the helpers work on; a test may point it elsewhere between calls.
  std::string db_;
};

TEST_F(CliTest, IngestThenQueryFindsThePassageWithItsDocumentAndPage) {
  const ToolRun r = ingest();
  // Four pages and four chunks are the two of harbour.md and the two of valley.txt. The two files
  // skipped are empty.md and image.txt, and the error output must name each with its reason.
  EXPECT_THAT(r.out, HasSubstr("ingested 2 files (2 new, 0 replaced), 4 pages, 4 chunks"));
  EXPECT_THAT(r.out, HasSubstr("skipped 2"));
  EXPECT_THAT(r.err, HasSubstr("skipping " + path("docs/image.txt") + ": binary"));
  EXPECT_THAT(r.err, HasSubstr("skipping " + path("docs/empty.md") + ": no text"));

  struct Case {
    std::string question;
    std::string file;
    uint64_t page;
    std::string start;
  };
  // The expected page numbers show that the split reaches the answer: the lighthouse stands under
  // the second heading of harbour.md and the quarry behind the form feed of valley.txt, so both
  // are on page 2.
  const std::vector<Case> cases = {
      {"When was the lighthouse on Kestrel Point first lit?", "docs/harbour.md", 2,
       "## Lighthouse\nThe lighthouse"},
      {"Who keeps the ferry timetable?", "docs/harbour.md", 1, "# Harbour\nThe harbour master"},
      {"roofing tiles from the quarry", "docs/sub/valley.txt", 2, "The quarry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // Both rankings must put the same passage first. Two rows are asked for, but only the first is
    // looked at, so the order of the rest is left open.
    for (const char* ranking : {"hybrid", "classic"}) {
      const Json answer = query(c.question, {"--ranking", ranking, "--top-k", "2"});
      const Json* results = findMember(answer, "results");
      ASSERT_NE(results, nullptr);
      ASSERT_FALSE(results->empty());
      const Json& top = (*results)[0];
      EXPECT_EQ(stringMember(top, "path"), path(c.file)) << ranking;
      EXPECT_EQ(unsignedMember(top, "page"), c.page) << ranking;
      EXPECT_THAT(stringMember(top, "text"), StartsWith(c.start));
      EXPECT_EQ(stringMember(answer, "ranking"), ranking);
      EXPECT_THAT(stringMember(answer, "context"), HasSubstr(c.start));
    }
  }

  // The table: rank, score, path, page and the first line.
  const ToolRun table = run({"query", "--db", db_, "--explain", "--context", "--no-kg", "--top-k",
                             "1", "Kestrel Point lighthouse"});
  // The row shows only the first line of a passage, here "## Lighthouse". The words "first lit in
  // 1884" stand on its second line, so finding them proves that --context printed the context
  // string too.
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("  1  "));
  EXPECT_THAT(table.out, HasSubstr(path("docs/harbour.md") + "  p.2  ## Lighthouse\n"));
  EXPECT_THAT(table.out, HasSubstr("bm25 "));
  EXPECT_THAT(table.out, HasSubstr("first lit in 1884"));  // the context string

  const Json s = stats();
  EXPECT_EQ(section(s, "chunks", "count"), 4u);
  EXPECT_EQ(section(s, "chunks", "documents"), 2u);
  EXPECT_EQ(section(s, "chunks", "pages"), 4u);
  EXPECT_EQ(section(s, "hnsw", "live"), 4u);
  // There is one "sourceDocument" edge for each chunk, which is why the edge count follows the
  // chunk count here and in the tests that replace files.
  EXPECT_EQ(section(s, "relations", "edges"), 4u);
  EXPECT_EQ(unsignedMember(s.at("objects").at("by_type"), "document"), 2u);
  EXPECT_EQ(unsignedMember(s.at("relations").at("by_name"), "sourceDocument"), 4u);
  // The default of 99 makes a missing "problems" key fail; the usual default could be read as no
  // problems at all.
  EXPECT_EQ(unsignedMember(s, "problems", 99), 0u);

  // Each document object lists its pages and chunks, and relates to them.
  const Json docs = json(run({"object", "query", "--db", db_, "--type", "document", "--field",
                              "path", "--value", path("docs/harbour.md")}));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(unsignedMember(docs[0], "pages"), 2u);
  EXPECT_EQ(unsignedMember(docs[0], "chunks"), 2u);
  // The edges run from the document to its chunks, so the document's id is the one given and its
  // two chunks are the targets.
  const Json targets = json(run({"relation", "targets", "--db", db_, "--name", "sourceDocument",
                                 std::to_string(unsignedMember(docs[0], "id"))}));
  EXPECT_EQ(targets.size(), 2u);
}

TEST_F(CliTest, IngestingAPathAgainReplacesItsChunks) {
  ingest();
  writeFile(path("docs/harbour.md"), "# Harbour\nThe old quay was rebuilt in granite blocks.\n");
  const ToolRun again = run({"ingest", "--db", db_, "--quiet", path("docs/harbour.md")});
  ASSERT_EQ(again.status, 0) << again.err;
  // The path is the identity of a document: the same path with new content counts as replaced, not
  // new. The two old chunks go and one comes, because the new text has a single heading and is
  // short.
  EXPECT_THAT(again.out, HasSubstr("1 files (0 new, 1 replaced), 1 pages, 1 chunks"));

  const Json s = stats();
  EXPECT_EQ(section(s, "chunks", "count"), 3u);  // 1 new + 2 of valley.txt
  EXPECT_EQ(section(s, "hnsw", "live"), 3u);
  EXPECT_EQ(section(s, "relations", "edges"), 3u);
  EXPECT_EQ(unsignedMember(s.at("objects").at("by_type"), "document"), 2u);

  const Json answer = query("lighthouse Kestrel Point paraffin", {"--no-kg"});
  // The words asked for stood only in the text that was replaced. Each row returned is checked,
  // not just the first, so an old passage left in an index would show up at any rank.
  for (const Json& row : answer.at("results")) {
    EXPECT_THAT(stringMember(row, "text"), Not(HasSubstr("Kestrel")));
  }
  const Json quay = query("granite quay rebuilt", {"--top-k", "1"});
  EXPECT_EQ(stringMember(quay.at("results").at(0), "path"), path("docs/harbour.md"));
  // The document keeps its number: chunks of both ingests sit under doc 1.
  EXPECT_EQ(unsignedMember(quay.at("results").at(0), "doc_id"), 1u);
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
}

TEST_F(CliTest, VerifyFindsDamageAndRepairRebuildsFromTheChunkStore) {
  // One job, so that the documents' relations are stored in file order and
  // cutting the last one takes one of valley.txt's.
  ingest("classic", "1");
  ToolRun v = run({"verify", "--db", db_});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_THAT(v.out, HasSubstr("clean"));

  // One way to damage a directory and what the tool must say about it. The reported text is looked
  // for in the output of verify. A null lost means that the repair restores everything and exits
  // with 0; otherwise it exits with 1 and names the loss.
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    const char* reported;
    const char* lost = nullptr;  // what the repair says it could not restore
  };
  const std::string hnsw = db_ + "/hnsw.bin";
  const std::string pages = db_ + "/page.bin";
  const std::string chunks = db_ + "/chunks.bin";
  const std::string objects = db_ + "/objects.bin";
  const std::string relations = db_ + "/relations.bin";
  const std::vector<Damage> damages = {
      {"vector index cut short",
       [&](const std::string&) { truncateTo(hnsw, fs::file_size(hnsw) - 6); },
       "hnsw.bin: cut short in node 3 of 4"},
      {"vector index removed", [&](const std::string&) { fs::remove(hnsw); },
       "chunks.bin/hnsw.bin: chunks not in the vector index: 4 (1, 2, 3, 4)"},
      {"an embedding byte in the vector index",
       [&](const std::string&) { corruptByte(hnsw, 36 + 13 + 100); },
       "chunks.bin/hnsw.bin: chunks with another embedding in the vector index: 1 ("},
      {"page entry moved to another page", [&](const std::string&) { corruptByte(pages, 20 + 12); },
       "page.bin: CRC-32 mismatch"},
      {"an embedding byte of a chunk",
       [&](const std::string&) { corruptByte(chunks, 20 + 520 + 40); },
       "chunks.bin: chunks whose embedding fails its seal: 1 ("},
      // In the record of valley.txt's document, wherever the store put it.
      {"a byte of an object",
       [&](const std::string&) { corruptByte(objects, readFile(objects).find("valley.txt")); },
       "objects.bin: CRC-32 mismatch",
       "objects.bin: its CRC-32 failed, and the 2 records were kept as read"},
      {"relations cut short",
       [&](const std::string&) { truncateTo(relations, fs::file_size(relations) - 10); },
       "relations.bin: holds 358 bytes, but its count of 4 records needs 368 (cut short)",
       "relations.bin: 1 of 4 edges could not be read"},
  };
  // The cases run on one directory, each starting from what the repair before it left, so their
  // order matters. The cut relation file comes last because its repair leaves three edges for
  // good, while its expected message still counts four records.
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    d.apply(db_);
    v = run({"verify", "--db", db_});
    EXPECT_EQ(v.status, 1);
    EXPECT_THAT(v.out, HasSubstr(d.reported));

    // A command that writes refuses to save over the damage.
    const std::string before = readFile(chunks);
    const ToolRun put = run({"object", "put", "--db", db_, "--type", "note", "{\"a\":1}"});
    EXPECT_EQ(put.status, 1);
    EXPECT_THAT(lastLine(put.err), HasSubstr("is damaged"));
    EXPECT_EQ(readFile(chunks), before);

    const ToolRun r = run({"repair", "--db", db_});
    // The vector index is rebuilt in each of these cases, also when another file was hit, since it
    // can be made anew from the chunks. That is why several earlier copies of hnsw.bin pile up.
    EXPECT_THAT(r.out, HasSubstr("hnsw.bin: rebuilt from 4 chunks"));
    if (d.lost == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("clean"));
    } else {
      // Nothing is left to repair, but what was lost is not called clean.
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("could not restore:\n"));
      EXPECT_THAT(r.out, HasSubstr(d.lost));
      EXPECT_THAT(r.out, HasSubstr("1 problem remains"));
    }
    // A second verify finds nothing wrong even where the repair exited with 1. The loss is told
    // once, by the repair; what remains is consistent again and must answer a query.
    v = run({"verify", "--db", db_});
    EXPECT_EQ(v.status, 0) << v.out;
    const Json answer = query("Kestrel Point lighthouse", {"--top-k", "1"});
    EXPECT_EQ(stringMember(answer.at("results").at(0), "path"), path("docs/harbour.md"));
  }
  // Every replaced file was kept, the first copies under the plain name.
  EXPECT_TRUE(fileExists(db_ + "/hnsw.bin.before-repair"));
  // When the plain name is already taken, a later repair adds a number. The first case leaves
  // hnsw.bin.before-repair, the second has no index to keep, and the third leaves the copy with
  // .1.
  EXPECT_TRUE(fileExists(db_ + "/hnsw.bin.before-repair.1"));
  EXPECT_TRUE(fileExists(db_ + "/page.bin.before-repair"));
  EXPECT_TRUE(fileExists(db_ + "/chunks.bin.before-repair"));
  EXPECT_TRUE(fileExists(db_ + "/objects.bin.before-repair"));
  EXPECT_TRUE(fileExists(db_ + "/relations.bin.before-repair"));
  // The relation file kept its three complete edges.
  EXPECT_EQ(section(stats(), "relations", "edges"), 3u);
}

// A chunk's bytes that failed their check are never indexed and never
// called clean: an embedding comes back from the old vector index or from the
// text, a damaged text stays reported until the chunk is replaced.
TEST_F(CliTest, RepairNeverCallsDamagedChunkBytesClean) {
  // The classic format is asked for because the test damages chunks.bin and hnsw.bin by name, and
  // a directory in the mapped format has no chunks.bin.
  ingest("classic");
  const std::string chunks = db_ + "/chunks.bin";
  const std::string hnsw = db_ + "/hnsw.bin";
  const std::string kEmbeddingByte = "chunks.bin: chunks whose embedding fails its seal: 1 (1)";

  // The old vector index still holds the embedding: taken back from it.
  corruptByte(chunks, 20 + 520 + 40);
  ToolRun v = run({"verify", "--db", db_});
  EXPECT_THAT(v.out, HasSubstr(kEmbeddingByte));
  ToolRun r = run({"repair", "--db", db_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("1 embeddings taken back from the vector index"));
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);

  // Without it, the chunk inserted as text is embedded again from its text.
  corruptByte(chunks, 20 + 520 + 40);
  // With the index gone the text is the only source left for the embedding. The same byte is
  // damaged as before, so only the way back differs between the two repairs.
  fs::remove(hnsw);
  r = run({"repair", "--db", db_});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("1 embedded again from their text"));
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
  const Json answer = query("Kestrel Point lighthouse", {"--top-k", "1"});
  EXPECT_EQ(stringMember(answer.at("results").at(0), "path"), path("docs/harbour.md"));

  // A damaged text cannot be had again: kept, and reported until replaced.
  corruptByte(chunks, 20 + 8);
  r = run({"repair", "--db", db_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("1 kept with a damaged text or place"));
  EXPECT_THAT(r.out, HasSubstr("still wrong:\nchunks.bin: chunks whose text fails its seal"));
  // The damage is still reported after the repair, with the same chunk id, unlike the two
  // embedding cases above, where verify exits with 0 once the repair is done.
  v = run({"verify", "--db", db_});
  EXPECT_EQ(v.status, 1);
  EXPECT_THAT(v.out, HasSubstr("chunks.bin: chunks whose text fails its seal (the text is "
                               "damaged): 1 (1)"));
}

// Objects cut from their file leave their passages without a document and
// their relations without an end: verify says so, and repair says what it
// could not restore.
TEST_F(CliTest, ObjectsCutShortAreReportedNotCalledClean) {
  ingest("classic");
  const std::string objects = db_ + "/objects.bin";
  truncateTo(objects, 20 + 4200 + 100);  // the second document's record is cut
  ToolRun v = run({"verify", "--db", db_});
  EXPECT_EQ(v.status, 1);
  // Which document is cut depends on the order of the records in the file.
  EXPECT_THAT(v.out, HasSubstr("chunks.bin/objects.bin: chunks whose document object (the source "
                               "of their \"sourceDocument\" relation) is missing: "));

  // The repair reports two things here: the object record that is lost, and the chunks still left
  // without their document. Because of the second, verify goes on exiting with 1, whereas after a
  // cut relation file it exits with 0.
  const ToolRun r = run({"repair", "--db", db_});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("could not restore:\nobjects.bin: 1 of 2 object records could "
                               "not be read; those objects are lost"));
  EXPECT_THAT(r.out, HasSubstr("still wrong:\n"));
  EXPECT_THAT(r.out, HasSubstr("chunks whose document object"));
  EXPECT_EQ(run({"verify", "--db", db_}).status, 1);
}

TEST_F(CliTest, RepairLeavesEverythingWhenTheChunkStoreIsUnreadable) {
  ingest("classic");
  const std::string chunks = db_ + "/chunks.bin";
  corruptByte(chunks, 0);  // the magic
  // The vector index is rebuilt from the chunks. If nothing can be read from them, a rebuild would
  // replace a usable index with an empty one, so the file must stay byte for byte the same and no
  // copy of it may appear.
  const std::string hnsw_before = readFile(db_ + "/hnsw.bin");
  const ToolRun r = run({"repair", "--db", db_});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("chunks.bin: nothing in it can be read"));
  EXPECT_EQ(readFile(db_ + "/hnsw.bin"), hnsw_before);
  EXPECT_FALSE(fileExists(db_ + "/hnsw.bin.before-repair"));
}

TEST_F(CliTest, ObjectsAndRelationsTakeAndGiveJson) {
  ingest();
  // No object is given on the command line, so the tool reads it from standard input. The second
  // put below passes its object as an argument instead.
  ToolRun put = run({"object", "put", "--db", db_, "--type", "contract"},
                    "{\"title\":\"Glassware supply\",\"status\":\"open\"}\n");
  const uint64_t id = unsignedMember(json(put), "id");
  ASSERT_GT(id, 0u);
  const Json got = json(run({"object", "get", "--db", db_, std::to_string(id)}));
  EXPECT_EQ(stringMember(got, "title"), "Glassware supply");
  EXPECT_EQ(stringMember(got, "_type"), "contract");

  const Json open = json(run({"object", "query", "--db", db_, "--type", "contract", "--field",
                              "status", "--value", "open"}));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(unsignedMember(open[0], "id"), id);
  // A query that matches nothing is a success with an empty array, not an error: the json helper
  // also checks for exit status 0.
  EXPECT_TRUE(json(run({"object", "query", "--db", db_, "--type", "contract", "--field", "status",
                        "--value", "closed"}))
                  .empty());
  json(run({"object", "put", "--db", db_, "--type", "contract", "{\"status\":\"draft\"}"}));
  EXPECT_EQ(json(run({"object", "query", "--db", db_, "--type", "contract"})).size(), 2u);
  EXPECT_EQ(
      json(run({"object", "query", "--db", db_, "--type", "contract", "--limit", "1"})).size(), 1u);

  // Edges may end at chunks (the ingest stored 1 to 4).
  for (const char* to : {"4", "3", "4"}) {
    EXPECT_EQ(
        run({"relation", "add", "--db", db_, "--name", "cites", std::to_string(id), to}).status, 0);
  }
  const Json targets =
      json(run({"relation", "targets", "--db", db_, "--name", "cites", std::to_string(id)}));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], 4);
  EXPECT_EQ(targets[1], 3);

  // Removing the object takes its edges with it. The target list is empty afterwards, and verify
  // would otherwise find relations that lack an end.
  EXPECT_EQ(run({"object", "rm", "--db", db_, std::to_string(id)}).status, 0);
  const ToolRun gone = run({"object", "get", "--db", db_, std::to_string(id)});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(lastLine(gone.err), "tessark object: no object " + std::to_string(id));
  EXPECT_TRUE(json(run({"relation", "targets", "--db", db_, "--name", "cites", std::to_string(id)}))
                  .empty());
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
}

TEST_F(CliTest, SyncCarriesDocumentsChunksAndObjectsToAnotherDirectory) {
  ingest();
  json(run({"object", "put", "--db", db_, "--type", "note", "{\"id\":500,\"text\":\"ferry\"}"}));
  const std::string delta = path("delta.json");
  // The three objects are the two documents made by the ingest and the note with id 500. The
  // relations and chunks are the four of each that belong to the documents.
  const ToolRun out = run({"sync", "export", "--db", db_, "--device", "phone", "--out", delta});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("exported 3 objects, 4 relations and 4 chunks"));
  // Nothing changed since the delta's clock: no objects travel again.
  const uint64_t clock = unsignedMember(parseJson(readFile(delta)), "to_clock");
  ASSERT_GT(clock, 0u);
  const ToolRun since = run({"sync", "export", "--db", db_, "--device", "phone", "--since",
                             std::to_string(clock), "--out", path("later.json")});
  EXPECT_THAT(since.out, HasSubstr("exported 0 objects"));

  const std::string laptop = path("laptop");
  fs::create_directories(laptop);
  const ToolRun in = run({"sync", "import", "--db", laptop, "--device", "laptop", delta});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_THAT(in.out, HasSubstr("from phone: 3 objects applied, 0 skipped"));
  // Again: equal clocks, and the phone's copies win the tie on "phone" >
  // "laptop", but no chunk arrives twice.
  EXPECT_EQ(run({"sync", "import", "--db", laptop, "--device", "laptop", delta}).status, 0);

  // From here on stats and query look at the laptop's directory. The answer names the path on the
  // exporting side, because the path travels as a field of the document object.
  db_ = laptop;
  const Json s = stats();
  EXPECT_EQ(section(s, "chunks", "count"), 4u);  // the second import added no copies
  EXPECT_EQ(unsignedMember(s, "problems", 99), 0u);
  const Json answer = query("Kestrel Point lighthouse", {"--top-k", "1"});
  EXPECT_EQ(stringMember(answer.at("results").at(0), "path"), path("docs/harbour.md"));
  EXPECT_EQ(stringMember(json(run({"object", "get", "--db", laptop, "500"})), "text"), "ferry");
}

// An object removed after an export travels with the next export since that
// export's clock, and removes the object on the other device. Automatic ids
// are the directory's own (large numbers), so they are read from the output.
TEST_F(CliTest, ARemovalTravelsWithTheNextExport) {
  fs::create_directories(db_);
  std::vector<std::string> ids;
  for (const char* text : {"{\"t\":\"one\"}", "{\"t\":\"two\"}", "{\"t\":\"three\"}"}) {
    ids.push_back(std::to_string(
        unsignedMember(json(run({"object", "put", "--db", db_, "--type", "note", text})), "id")));
  }
  const std::string first = path("a1.json");
  ASSERT_EQ(run({"sync", "export", "--db", db_, "--device", "A", "--out", first}).status, 0);
  const uint64_t clock = unsignedMember(parseJson(readFile(first)), "to_clock");
  // Each of the three puts moved the clock on by one. Exporting does not move it, so a later
  // export since 3 leaves all three objects out.
  EXPECT_EQ(clock, 3u);
  const std::string other = path("b");
  fs::create_directories(other);
  ASSERT_EQ(run({"sync", "import", "--db", other, "--device", "B", first}).status, 0);
  EXPECT_EQ(stringMember(json(run({"object", "get", "--db", other, ids[0]})), "t"), "one");

  ASSERT_EQ(run({"object", "rm", "--db", db_, ids[0]}).status, 0);
  const std::string second = path("a2.json");
  const ToolRun out = run({"sync", "export", "--db", db_, "--device", "A", "--since",
                           std::to_string(clock), "--out", second});
  // The removal counts as one object in the export, although the object itself is gone from the
  // store. That is how the other device learns of it; its other two objects are not touched.
  EXPECT_THAT(out.out, HasSubstr("exported 1 objects, 0 relations and 0 chunks"));
  ASSERT_EQ(run({"sync", "import", "--db", other, "--device", "B", second}).status, 0);
  EXPECT_EQ(run({"object", "get", "--db", other, ids[0]}).status, 1);
  EXPECT_EQ(stringMember(json(run({"object", "get", "--db", other, ids[1]})), "t"), "two");
}

// Runs under ThreadSanitizer in CI: the tool's threads share one handle.
TEST_F(CliTest, ConcurrentIngestStoresWhatASerialIngestStores) {
  for (int f = 0; f < 6; ++f) {
    std::string text = "# Ledger " + std::to_string(f) + "\n";
    // Each paragraph gets a number of its own, f * 100 + p, so a question can aim at exactly one:
    // 203 is paragraph 3 of ledger 2, and 517 is paragraph 17 of ledger 5.
    for (int p = 0; p < 30; ++p) {
      if (p % 10 == 0) text += "## Season " + std::to_string(p / 10) + "\n";
      text += "Cargo " + std::to_string(f * 100 + p) + " of salted herring came ashore from the " +
              (p % 2 ? "Marta Holm" : "Skarn Star") + " at tide " + std::to_string(p * 37 % 11) +
              ".\n\n";
    }
    writeFile(path("docs/ledger" + std::to_string(f) + ".md"), text);
  }
  const std::string serial = path("serial");
  const std::string parallel = path("parallel");
  // The same files go into two directories, with one job and with four. Counts and found texts are
  // compared but not ids, since several jobs may store the documents in another order.
  ASSERT_EQ(run({"ingest", "--db", serial, "--jobs", "1", path("docs")}).status, 0);
  const ToolRun r = run({"ingest", "--db", parallel, "--jobs", "4", path("docs")});
  ASSERT_EQ(r.status, 0) << r.err;

  db_ = serial;
  const Json a = stats();
  db_ = parallel;
  const Json b = stats();
  for (const char* key : {"count", "documents", "pages"}) {
    EXPECT_EQ(section(a, "chunks", key), section(b, "chunks", key)) << key;
  }
  // These two compare across the directories: the parallel index and the parallel relations must
  // each match the serial chunk count, so a chunk lost between the stores by the threads would
  // show.
  EXPECT_EQ(section(b, "hnsw", "live"), section(a, "chunks", "count"));
  EXPECT_EQ(section(b, "relations", "edges"), section(a, "chunks", "count"));
  EXPECT_EQ(unsignedMember(b, "problems", 99), 0u);
  for (const char* question : {"Cargo 203 salted herring", "Cargo 517 came ashore"}) {
    db_ = serial;
    const Json one = query(question, {"--no-kg", "--top-k", "1"});
    db_ = parallel;
    const Json four = query(question, {"--no-kg", "--top-k", "1"});
    EXPECT_EQ(stringMember(one.at("results").at(0), "text"),
              stringMember(four.at("results").at(0), "text"))
        << question;
  }
}

TEST_F(CliTest, AnInterruptedIngestLeavesTheLastSavedState) {
  ingest();
  const std::vector<std::string> names = {"chunks.bin", "hnsw.bin",    "page.bin",
                                          "kg.bin",     "objects.bin", "relations.bin"};
  std::vector<std::string> saved;
  for (const std::string& name : names) saved.push_back(readFile(db_ + "/" + name));

  // Enough text that the ingest is still embedding when the signal comes.
  fs::create_directories(path("big"));
  // 60 files of 200 paragraphs make 12,000 entries. If the tool becomes much faster, this amount
  // has to grow, or the test will be skipped below more and more often.
  for (int f = 0; f < 60; ++f) {
    std::string text;
    for (int p = 0; p < 200; ++p) {
      text += "Entry " + std::to_string(f * 1000 + p) +
              " of the harbour ledger records cargo number " + std::to_string(p * 7919 % 1000) +
              " landed at the north quay. ";
      text += "The keeper signed it at hour " + std::to_string(p % 24) + ".\n\n";
    }
    writeFile(path("big/ledger" + std::to_string(f) + ".txt"), text);
  }
  // A background job of a shell ignores SIGINT, so the test sends SIGTERM,
  // which the tool treats the same.
  const std::string script = shellQuoted(TESSARK_CLI_PATH) + " ingest --db " + shellQuoted(db_) +
                             " --jobs 1 " + shellQuoted(path("big")) + " >/dev/null 2>" +
                             shellQuoted(path("interrupted.txt")) +
                             " & pid=$!; sleep 0.5; kill -TERM $pid; wait $pid";
  // The exit status of the script is that of its last command, wait, which passes on the status of
  // the ingest. If the ingest ends before the signal, kill fails but wait still gives 0.
  const int raw = std::system(script.c_str());
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status == 0) GTEST_SKIP() << "the ingest finished before the signal";
  // The tool's message is expected only with status 130. If the signal ends the process in another
  // way, the status differs and the message is not asked for, but the checks that follow still
  // run.
  if (status == 130) {
    EXPECT_THAT(lastLine(readFile(path("interrupted.txt"))),
                HasSubstr("interrupted; nothing saved"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(readFile(db_ + "/" + names[i]), saved[i]) << names[i];
  }
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
}

TEST_F(CliTest, MistakesExitNonZeroWithOneLineOnStandardError) {
  ingest();
  writeFile(path("plainfile"), "x");
  writeFile(path("notdelta.json"), "{\"hello\":1}");
  // Object 50 has to exist before the relation cases run: in "50 77" only 77 may be named as
  // missing, and the later "77 78" must name both.
  ASSERT_EQ(run({"object", "put", "--db", db_, "--type", "note", "{\"id\":50}"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string reason;
  };
  // Two failing codes are told apart: 2 for a command line that is wrong in itself, such as an
  // unknown option or a number that does not parse, and 1 for a well-formed command that cannot be
  // carried out, such as one on a missing directory.
  const std::vector<Case> cases = {
      {{"frobnicate"}, 2, "tessark: unknown command 'frobnicate'"},
      {{"ingest", "--db", db_, path("nowhere")}, 1, "cannot read " + path("nowhere")},
      {{"ingest", "--db", path("plainfile"), path("docs")}, 1, "is not a directory"},
      {{"ingest", path("docs")}, 2, "--db is required"},
      {{"ingest", "--db", db_, "--jobs", "0", path("docs")}, 2, "--jobs must be a whole number"},
      {{"ingest", "--db", db_, "--vocab", path("novocab"), path("docs")},
       1,
       "cannot read vocabulary"},
      {{"query", "--db", path("missing"), "anything"}, 1, "no database at"},
      {{"query", "--db", db_, "--ranking", "fancy", "x"}, 2, "--ranking must be hybrid or classic"},
      {{"query", "--db", db_, "--top-k", "ten", "x"}, 2, "--top-k must be a whole number"},
      {{"query", "--db", db_}, 2, "no question given"},
      {{"query", "--db", db_, "--colour", "x"}, 2, "unknown option --colour"},
      {{"stats", "--db", path("missing")}, 1, "no database at"},
      {{"verify", "--db", path("missing")}, 1, "no database at"},
      {{"object", "get", "--db", db_, "12x"}, 2, "the object id must be a whole number"},
      {{"object", "put", "--db", db_, "--type", "t", "{\"a\":"}, 1, "the object is not JSON"},
      {{"object", "fly", "--db", db_}, 2, "unknown action 'fly'"},
      {{"relation", "add", "--db", db_, "--name", "r", "1"}, 2, "expected FROM_ID and TO_ID"},
      // 50 is an object (put below), 3 a chunk: an edge must join what is stored.
      {{"relation", "add", "--db", db_, "--name", "r", "50", "77"},
       1,
       "tessark relation: no object 77"},
      {{"relation", "add", "--db", db_, "--name", "r", "77", "3"},
       1,
       "tessark relation: no object 77"},
      {{"relation", "add", "--db", db_, "--name", "r", "77", "78"},
       1,
       "no object 77 or 78, nor a chunk of that id"},
      {{"relation", "list", "--db", db_, "a", "b"}, 2, "list takes at most one relation NAME"},
      {{"relation", "list", "--db", db_, "--name", "a", "b"}, 2, "give the relation NAME once"},
      {{"relation", "list", "--db", path("missing")}, 1, "no database at"},
      {{"relation", "fly", "--db", db_}, 2, "unknown action 'fly'"},
      {{"object", "list", "--db", db_, "extra"}, 2, "unexpected argument extra"},
      {{"object", "list", "--db", path("missing")}, 1, "no database at"},
      {{"sync", "import", "--db", db_, "--device", "d", path("nofile")}, 1, "cannot read"},
      {{"sync", "import", "--db", db_, "--device", "d", path("notdelta.json")},
       1,
       "is not a delta"},
  };
  for (const Case& c : cases) {
    // The first case has only one argument, so the second word is looked at only when there is
    // one.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Library log lines may come first; the reason is the last line, alone.
    EXPECT_THAT(lastLine(r.err), HasSubstr(c.reason));
    EXPECT_THAT(lastLine(r.err), StartsWith("tessark"));
    // Nothing may appear on standard output when a command fails, so a script that reads the
    // output cannot take an error message for a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(CliTest, EveryCommandExplainsItselfWithHelp) {
  const std::vector<std::vector<std::string>> commands = {
      {"ingest"},           {"query"},          {"stats"},
      {"verify"},           {"repair"},         {"object", "put"},
      {"object", "get"},    {"object", "list"}, {"relation", "add"},
      {"relation", "list"}, {"sync", "export"}};
  for (const auto& command : commands) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    // None of these calls gives --db or the other arguments the commands need, so help must be
    // answered before they are checked.
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << command[0];
    EXPECT_THAT(r.out, StartsWith("usage: tessark " + command[0]));
    EXPECT_EQ(r.err, "");
  }
  const ToolRun top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* name :
       {"ingest", "query", "stats", "verify", "repair", "object", "relation", "sync"}) {
    // The newline and two spaces before the name and the space after it tie the match to a whole
    // name at the start of its own line, so a mention inside a sentence does not count.
    EXPECT_THAT(top.out, HasSubstr(std::string("\n  ") + name + " "));
  }
}

// A directory made mapped by ingest (the format a new directory gets), and
// a classic one upgraded, answer as the classic directory does; verify, a
// re-ingest and an upgrade of a mapped directory all work on the mapped files.
TEST_F(CliTest, MappedDirectoriesAnswerAsClassicOnes) {
  ingest("classic");
  const std::string classic = db_;
  const std::vector<std::string> questions = {"When was the lighthouse first lit?",
                                              "cheese aged in caves", "ferry timetable"};
  std::vector<std::string> answers;
  // The complete printed tables are kept and compared later as text. Ranks, scores, paths and
  // pages all have to agree between the formats, not only which passage comes first.
  for (const std::string& q : questions) answers.push_back(run({"query", "--db", classic, q}).out);

  db_ = path("mapped");
  ToolRun r = run({"ingest", "--db", db_, "--jobs", "1", path("docs")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The two files tell the formats apart: a mapped directory has records.bin and no chunks.bin.
  // The upgrade below must likewise take chunks.bin away.
  EXPECT_TRUE(fileExists(db_ + "/records.bin"));
  EXPECT_FALSE(fileExists(db_ + "/chunks.bin"));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(run({"query", "--db", db_, questions[i]}).out, answers[i]) << questions[i];
  }
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
  r = run({"ingest", "--db", db_, "--quiet", path("docs/harbour.md")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);

  // The upgrade works in the directory itself, so the same path is asked again and must give the
  // answers noted while it was still classic. Upgrading it a second time is no error.
  r = run({"upgrade", "--db", classic});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("mapped format"));
  EXPECT_FALSE(fileExists(classic + "/chunks.bin"));
  for (std::size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(run({"query", "--db", classic, questions[i]}).out, answers[i]) << questions[i];
  }
  EXPECT_EQ(run({"upgrade", "--db", classic}).status, 0);
  EXPECT_EQ(run({"ingest", "--db", path("x"), "--format", "flat", path("docs")}).status, 2);
}

}  // namespace
}  // namespace tessark::cli

namespace tessark::cli {
namespace {

// Knowledge-graph rows lowered the evaluations' nDCG@10 where they took the
// places of ranked rows: the tool shows them only when asked.
TEST_F(CliTest, KnowledgeGraphRowsOnlyWithKg) {
  fs::create_directories(path("people"));
  writeFile(path("people/curie.txt"), "Marie Curie worked at the Radium Institute in Paris.\n");
  // This passage shares no word with the question below, but it names the Radium Institute as the
  // first one does. It is there to be brought in through the graph.
  writeFile(path("people/institute.txt"),
            "The Radium Institute opened in 1914 with a laboratory for radioactivity.\n");
  ASSERT_EQ(run({"ingest", "--db", db_, "--quiet", path("people")}).status, 0);
  const auto expansions = [](const Json& answer) {
    int n = 0;
    for (const Json& row : answer.at("results")) {
      // A row without the "expansion" key counts as an ordinary one, so the count goes up only for
      // rows marked true.
      const Json* flag = findMember(row, "expansion");
      n += flag != nullptr && *flag == true ? 1 : 0;
    }
    return n;
  };
  const std::string question = "Where did Marie Curie work?";
  EXPECT_EQ(expansions(query(question, {"--top-k", "1"})), 0);
  // With both options given, --no-kg standing last, no graph row is shown.
  EXPECT_EQ(expansions(query(question, {"--top-k", "1", "--kg", "--no-kg"})), 0);
  EXPECT_GT(expansions(query(question, {"--top-k", "1", "--kg"})), 0);
}

// Quiet unless asked: the library's information lines show only with
// --verbose, wherever it stands; its errors always.
TEST_F(CliTest, InformationLinesOnlyWithVerbose) {
  const ToolRun quiet = ingest();
  EXPECT_THAT(quiet.err, Not(HasSubstr("[Tessark INFO]")));
  const ToolRun verbose = run({"query", "--verbose", "--db", db_, "ferry timetable"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_THAT(verbose.err, HasSubstr("[Tessark INFO]  Tessark: Opened at"));
  // The text is far too short to be an object store, so loading it must log an error. The query's
  // exit status is left unchecked; only the log lines matter here.
  writeFile(db_ + "/objects.bin", "TSRKOBJ");  // refused: an error line
  const ToolRun refused = run({"query", "--db", db_, "ferry timetable"});
  EXPECT_THAT(refused.err, HasSubstr("[Tessark ERROR] ObjectStore: "));
  EXPECT_THAT(refused.err, Not(HasSubstr("[Tessark INFO]")));
}

// Ingest reads what users have (gzip'd files, Latin-1, byte-order marks),
// says what it passed over and why, and on a second run takes only what
// changed; --prune drops the documents whose files are gone.
TEST_F(CliTest, IngestReadsWhatUsersHaveAndOnlyWhatChanged) {
  const std::string docs = path("shelf");
  fs::create_directories(docs + "/sub");
  // "naïve" in Latin-1, and a byte-order mark before a UTF-8 text.
  writeFile(docs + "/latin.txt", "A na\xEFve reader of tide tables.\n");
  // The three bytes before the heading are the UTF-8 byte-order mark. If it were kept, the line
  // would no longer begin with "#", and the mark would end up in the stored text.
  writeFile(docs + "/bom.md", "\xEF\xBB\xBF# Harbour\nThe quay was rebuilt.\n");
  writeFile(docs + "/sub/notes.txt", "Gzip'd notes about the ferry timetable.\n");
  // gzip replaces notes.txt with notes.txt.gz, which is the path the answer is expected to name
  // further down. The option -n keeps the original name and time out of the file.
  ASSERT_EQ(std::system(("gzip -n " + shellQuoted(docs + "/sub/notes.txt")).c_str()), 0);
  writeFile(docs + "/picture.png", "\x89PNG");
  fs::create_symlink(docs + "/nowhere.txt", docs + "/dangling.txt");
  writeFile(docs + "/skip.txt", "Left out by pattern.\n");

  // The option takes several patterns separated by commas. They leave out skip.txt and
  // picture.png; with the broken link that makes three skipped files, and three remain to be
  // ingested.
  ToolRun first = run({"ingest", "--db", db_, "--quiet", "--exclude", "skip*,*.png", docs});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("ingested 3 files (3 new, 0 replaced)"));
  EXPECT_THAT(first.out, HasSubstr("skipped 3 (2 excluded, 1 broken links)"));
  EXPECT_THAT(first.out, HasSubstr("1 read as Latin-1"));
  EXPECT_THAT(first.err, HasSubstr("latin.txt is not UTF-8: read as Latin-1"));
  EXPECT_THAT(first.err, HasSubstr("dangling.txt: a broken symbolic link"));
  // The question is UTF-8, while the file held a single byte EF for the letter. The stored text
  // has C3 AF in its place, so the Latin-1 was converted and not just let through.
  const Json naive = query("naïve reader tide tables", {"--top-k", "1"});
  EXPECT_EQ(stringMember(naive.at("results").at(0), "text"),
            "A na\xC3\xAFve reader of tide tables.");
  const Json bom = query("quay rebuilt", {"--top-k", "1"});
  // Searching backwards from position 0 can match only at the very start, so the test fails if
  // even one byte stands before the heading.
  EXPECT_EQ(stringMember(bom.at("results").at(0), "text").rfind("# Harbour", 0), 0u)
      << "no byte-order mark in the stored text";
  const Json gz = query("ferry timetable gzip", {"--top-k", "1"});
  EXPECT_THAT(stringMember(gz.at("results").at(0), "path"), HasSubstr("notes.txt.gz"));

  // Again: nothing changed, nothing is embedded.
  ToolRun again = run({"ingest", "--db", db_, "--quiet", "--exclude", "skip*,*.png", docs});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("ingested 0 files"));
  EXPECT_THAT(again.out, HasSubstr("3 unchanged"));

  // One file changed, one gone: the first is replaced, the second pruned.
  writeFile(docs + "/bom.md", "# Harbour\nThe quay was rebuilt in granite last spring.\n");
  fs::remove(docs + "/latin.txt");
  ToolRun third =
      run({"ingest", "--db", db_, "--quiet", "--prune", "--exclude", "skip*,*.png", docs});
  ASSERT_EQ(third.status, 0) << third.err;
  // The three documents are each accounted for: bom.md was rewritten and is replaced, the gzip'd
  // notes are unchanged, and latin.txt is gone and pruned. Two document objects therefore remain.
  EXPECT_THAT(third.out, HasSubstr("ingested 1 files (0 new, 1 replaced)"));
  EXPECT_THAT(third.out, HasSubstr("1 unchanged"));
  EXPECT_THAT(third.out, HasSubstr("pruned 1 gone"));
  const Json s = stats();
  EXPECT_EQ(unsignedMember(s.at("objects").at("by_type"), "document"), 2u);
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
}

// Replacing a file's chunks leaves deleted slots in the vector index;
// compact drops them and the answers stay.
TEST_F(CliTest, CompactDropsDeletedSlots) {
  ingest();
  writeFile(path("docs/harbour.md"), "# Harbour\nThe old quay was rebuilt in granite blocks.\n");
  ASSERT_EQ(run({"ingest", "--db", db_, "--quiet", path("docs/harbour.md")}).status, 0);
  // Makes sure there is something to drop. Without deleted slots the check for zero after the
  // compact would pass whatever the command did.
  ASSERT_GT(section(stats(), "hnsw", "deleted_slots"), 0u);
  const ToolRun compact = run({"compact", "--db", db_});
  ASSERT_EQ(compact.status, 0) << compact.err;
  EXPECT_THAT(compact.out, HasSubstr("3 chunks in the vector index"));
  EXPECT_EQ(section(stats(), "hnsw", "deleted_slots"), 0u);
  EXPECT_EQ(section(stats(), "hnsw", "live"), 3u);
  const Json quay = query("granite quay rebuilt", {"--top-k", "1"});
  EXPECT_EQ(stringMember(quay.at("results").at(0), "path"), path("docs/harbour.md"));
  EXPECT_EQ(run({"verify", "--db", db_}).status, 0);
}

// What the tool refuses, it says why: a question without a word, an object
// past the size an object holds. Graph rows carry no rank.
TEST_F(CliTest, RefusalsNameTheirReasonAndGraphRowsHaveNoRank) {
  ingest();
  // Punctuation and spaces alone count as a mistake in the command line, hence status 2, although
  // a question was given. The object that is too large below fails with status 1.
  const ToolRun blank = run({"query", "--db", db_, "  ?! "});
  EXPECT_EQ(blank.status, 2);
  EXPECT_THAT(blank.err, HasSubstr("the question has no word in it"));
  const std::string big = "{\"t\":\"" + std::string(5000, 'x') + "\"}";
  const ToolRun put = run({"object", "put", "--db", db_, "--type", "note", big});
  EXPECT_EQ(put.status, 1);
  EXPECT_THAT(put.err, HasSubstr("at most 4094 bytes"));
  const Json answer = query("Kestrel Point lighthouse harbour", {"--top-k", "1", "--kg"});
  int ranked = 0;
  for (const Json& row : answer.at("results")) {
    const Json* rank = findMember(row, "rank");
    // Each row must have the "rank" key, also the graph rows, where its value is null and not a
    // number. With --top-k 1, exactly one row carries a number.
    ASSERT_NE(rank, nullptr);
    ranked += rank->is_number() ? 1 : 0;
  }
  EXPECT_EQ(ranked, 1);
}

TEST_F(CliTest, RelationSourcesListWhoPointsAtAnId) {
  ingest();
  // The notes are stored first because an edge is refused when one of its ends is not stored. The
  // other end, 3, is a chunk from the ingest.
  for (const char* from : {"7", "8"}) {
    const std::string note = std::string("{\"id\":") + from + "}";
    ASSERT_EQ(run({"object", "put", "--db", db_, "--type", "note", note}).status, 0);
  }
  for (const char* from : {"7", "8"}) {
    ASSERT_EQ(run({"relation", "add", "--db", db_, "--name", "cites", from, "3"}).status, 0);
  }
  const ToolRun sources = run({"relation", "sources", "--db", db_, "--name", "cites", "3"});
  EXPECT_EQ(sources.status, 0) << sources.err;
  EXPECT_EQ(sources.out, "[7,8]\n");
}

// The same passage in two files takes one row, which says so.
TEST_F(CliTest, CopiesOfAPassageShowOnce) {
  fs::create_directories(path("copies"));
  const std::string licence = "Permission is granted to copy and share the tide tables freely.\n";
  writeFile(path("copies/a.txt"), licence);
  writeFile(path("copies/b.txt"), licence);
  ASSERT_EQ(run({"ingest", "--db", db_, "--quiet", path("copies")}).status, 0);
  const Json answer = query("copy and share the tide tables");
  ASSERT_EQ(answer.at("results").size(), 1u);
  // The count is of further copies and leaves out the row shown: two files with the same passage
  // give 1, which the table prints as "(+1 copy)".
  EXPECT_EQ(unsignedMember(answer.at("results")[0], "copies"), 1u);
  const ToolRun table = run({"query", "--db", db_, "copy and share the tide tables"});
  EXPECT_THAT(table.out, HasSubstr("(+1 copy)"));
}

// What a directory holds, listed: the types with their counts, and the
// edges, all of them or one name's, as lines or as JSON.
TEST_F(CliTest, ObjectAndRelationListings) {
  // An empty directory is a valid database without content. Created here, it gets the "no objects"
  // and "no relations" answers, where a missing one would be an error.
  fs::create_directories(db_);
  struct Case {
    std::vector<std::string> args;  // after "--db DIR"
    std::string out;
  };
  const auto expectAll = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The directory goes between the two command words and the rest, so each case must have at
      // least two words. The output is compared whole, line ends and column spacing included.
      std::vector<std::string> args = {c.args[0], c.args[1], "--db", db_};
      args.insert(args.end(), c.args.begin() + 2, c.args.end());
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
      const ToolRun r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
    }
  };
  // An empty listing is a success. The plain form says so in words, while --json keeps the usual
  // shape: an empty object for the counts by type, an empty array for the edges.
  expectAll({
      {{"object", "list"}, "no objects\n"},
      {{"object", "list", "--json"}, "{}\n"},
      {{"relation", "list"}, "no relations\n"},
      {{"relation", "list", "cites"}, "no relation cites\n"},
      {{"relation", "list", "--json"}, "[]\n"},
  });

  for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{
           {"note", "7"}, {"note", "8"}, {"contract", "9"}, {"draft", "10"}}) {
    ASSERT_EQ(run({"object", "put", "--db", db_, "--type", type, "{\"id\":" + id + "}"}).status, 0);
  }
  for (const auto& edge : std::vector<std::vector<std::string>>{
           {"cites", "7", "9"}, {"about", "8", "7"}, {"cites", "8", "9"}, {"about", "10", "7"}}) {
    ASSERT_EQ(run({"relation", "add", "--db", db_, "--name", edge[0], edge[1], edge[2]}).status, 0);
  }
  // The draft goes, and its edge with it.
  ASSERT_EQ(run({"object", "rm", "--db", db_, "10"}).status, 0);
  // The type column is padded to the longest name, and "draft" disappears instead of staying with
  // a count of 0. Edges are grouped by name, so "about" comes before "cites" although a "cites"
  // edge was added first.
  expectAll({
      {{"object", "list"}, "contract  1\nnote      2\n"},
      {{"object", "list", "--json"}, "{\"contract\":1,\"note\":2}\n"},
      {{"relation", "list"}, "8 -about-> 7\n7 -cites-> 9\n8 -cites-> 9\n"},
      {{"relation", "list", "cites"}, "7 -cites-> 9\n8 -cites-> 9\n"},
      {{"relation", "list", "--name", "about", "--json"},
       "[{\"from_id\":8,\"relation_name\":\"about\",\"to_id\":7}]\n"},
      {{"relation", "list", "none"}, "no relation none\n"},
  });
  const Json all = json(run({"relation", "list", "--db", db_, "--json"}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (Json{{"from_id", 8}, {"relation_name", "cites"}, {"to_id", 9}}));
}

// --top-k bounds the ranked rows, in the table and in JSON; the graph's
// rows come only with --kg, after them, without a rank and marked.
TEST_F(CliTest, TopKBoundsTheRankedRowsAndGraphRowsAreMarked) {
  ingest();
  for (const char* k : {"1", "3"}) {
    SCOPED_TRACE(k);
    const Json answer = query("harbour lighthouse ferry", {"--top-k", k});
    // Four chunks are stored, so both 1 and 3 can be filled and the number of rows must equal the
    // limit exactly.
    EXPECT_EQ(answer.at("results").size(), std::stoul(k));
    const ToolRun table = run({"query", "--db", db_, "--top-k", k, "harbour lighthouse ferry"});
    // Each row of the table takes one line and there is no heading, so the number of newlines is
    // the number of rows.
    EXPECT_EQ(static_cast<std::size_t>(std::count(table.out.begin(), table.out.end(), '\n')),
              std::stoul(k));
  }
  const Json answer = query("harbour lighthouse ferry", {"--top-k", "1", "--kg"});
  const Json& rows = answer.at("results");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at("rank"), 1);
  EXPECT_EQ(rows[0].at("expansion"), false);
  // Everything behind the first row must come from the graph. The loop does not demand that there
  // is such a row; the test of --kg above does that.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].at("rank").is_null()) << i;
    EXPECT_EQ(rows[i].at("expansion"), true) << i;
  }
}

}  // namespace
}  // namespace tessark::cli
