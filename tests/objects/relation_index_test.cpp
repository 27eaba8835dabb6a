/*
 * Checks an index of named, directed edges between object ids that is looked up from both ends and
 * is saved to and loaded from a file. An index is filled through addRelation, removeObject or
 * load, and its content is then compared by two routes, the walk in groupsOf and the lookups in
 * checkQueries, so that one direction falling out of step with the other shows up. File tests
 * build and parse the bytes with helpers of their own, so a mistake shared by save and load cannot
 * cancel itself out. Tables of scenarios and cases start each row from a fresh index. The last
 * test runs writers, readers, savers and a loader at once and compares the end state with what the
 * writers must leave behind.
 */
#include "objects/relation_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace tessark {
namespace {

using testing::listDir;
using testing::readFile;
using testing::stderrUnderFileSizeLimit;
using testing::writeFile;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Ids = std::vector<uint64_t>;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
using Groups = std::map<std::string, Pairs>;

// The index's edges as forEachEdge hands them out, per name in the order
// given. Also checks what every handed-out record must look like: one
// contiguous group per name, the name NUL-terminated and zero-padded,
// created_at 0, and as many edges as edgeCount() reports.
Groups groupsOf(const RelationIndex& index) {
  Groups groups;
  std::set<std::string> started;
  std::string current;
  std::size_t edges = 0;
  index.forEachEdge([&](const RelationEdge& e) {
    const char* field = e.relation_name;
    const char* nul = static_cast<const char*>(std::memchr(field, '\0', sizeof e.relation_name));
    // ASSERT_NE returns from the enclosing function, which must return void. Here that is the
    // callback, so a failure skips this one edge and groupsOf itself still returns its groups; the
    // skipped edge is not counted, which the comparison with edgeCount() shows as well.
    ASSERT_NE(nul, nullptr) << "name without its NUL";
    EXPECT_TRUE(std::all_of(nul, field + sizeof e.relation_name, [](char c) { return c == 0; }));
    EXPECT_EQ(e.created_at, 0u);
    const std::string name(field, nul);
    // The empty string is a valid relation name and also the initial value of `current`, so the
    // test for the first edge is needed. Without it a leading group named "" would not be recorded
    // in `started`, and a second run of "" after some other name would pass as new.
    if (edges == 0 || name != current) {
      EXPECT_TRUE(started.insert(name).second) << "edges of '" << name << "' are split";
      current = name;
    }
    groups[name].emplace_back(e.from_id, e.to_id);
    ++edges;
  });
  // The walk and the count are separate calls and agree only while nobody changes the index in
  // between, so call groupsOf only when no writer is running.
  EXPECT_EQ(edges, index.edgeCount());
  return groups;
}

// Takes the bytes out by shifting, lowest first, so the result does not depend on the byte order
// of the machine: 2 becomes 02 00 00 00.
std::string u32le(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string u64le(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// One 88-byte record; `name_field` is the raw field, padded with zeros to 64.
std::string edgeRecord(uint64_t from, uint64_t to, std::string name_field) {
  // A shorter name gets its NUL and padding here. A name of exactly 64 bytes stays as it is,
  // without a NUL, and the load tests use that to build such a field. The sizes add up to 8 + 8 +
  // 64 + 8 = 88, the last eight being the zero created_at.
  name_field.resize(64, '\0');
  return u64le(from) + u64le(to) + name_field + u64le(0);
}

// `count` goes into the header as given and is not compared with the number of records, so tests
// can write headers that promise more or fewer edges than follow.
std::string relationsFile(uint32_t count, const std::vector<std::string>& records,
                          uint32_t version = 1) {
  // The explicit length keeps the zero byte that ends the magic; a string made from the bare
  // literal would stop at seven bytes and shift everything behind it. The header is 8 + 4 + 4 = 16
  // bytes.
  std::string file("TSRKREL\0", 8);
  file += u32le(version) + u32le(count);
  for (const auto& r : records) file += r;
  return file;
}

// Reads the edges back out of file bytes, in file order, without the index.
struct FileEdge {
  std::string name;
  uint64_t from;
  uint64_t to;
};

std::vector<FileEdge> parseRecords(const std::string& file) {
  std::vector<FileEdge> edges;
  // Starts behind the 16-byte header and takes whole records only, without looking at the count in
  // the header. A file of 191 bytes gives one edge: the first record ends at 104 and a second
  // would need 192.
  for (std::size_t at = 16; at + 88 <= file.size(); at += 88) {
    uint64_t from = 0;
    uint64_t to = 0;
    // Goes from the last byte to the first because the file is little-endian: the highest byte
    // must be shifted in first.
    for (int i = 7; i >= 0; --i) {
      from = (from << 8) | static_cast<unsigned char>(file[at + i]);
      to = (to << 8) | static_cast<unsigned char>(file[at + 8 + i]);
    }
    edges.push_back({std::string(file.c_str() + at + 16), from, to});
  }
  return edges;
}

// Builds the groups that the first `n` edges would give, keeping file order within a name. `n`
// must not exceed the size of `edges`, as there is no bounds check.
Groups groupsOfFirst(const std::vector<FileEdge>& edges, std::size_t n) {
  Groups groups;
  for (std::size_t i = 0; i < n; ++i)
    groups[edges[i].name].emplace_back(edges[i].from, edges[i].to);
  return groups;
}

// A step of a scenario: add an edge, or (remove == true) remove object `from`.
struct Op {
  // For a removal only `from` is used, as the id of the object; `name` and `to` are placeholders.
  bool remove;
  std::string name;
  uint64_t from;
  uint64_t to;
};
Op add(std::string name, uint64_t from, uint64_t to) { return {false, std::move(name), from, to}; }
Op removeObj(uint64_t id) { return {true, "", id, 0}; }

void apply(RelationIndex& index, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (op.remove) {
      index.removeObject(op.from);
    } else {
      index.addRelation(op.name, op.from, op.to);
    }
  }
}

struct Query {
  bool targets;  // getTargets when true, getSources otherwise
  std::string name;
  uint64_t id;
  Ids expected;
};
Query targets(std::string name, uint64_t id, Ids ids) { return {true, std::move(name), id, ids}; }
Query sources(std::string name, uint64_t id, Ids ids) { return {false, std::move(name), id, ids}; }

void checkQueries(const RelationIndex& index, const std::vector<Query>& queries) {
  // Lists are compared as vectors, so the order of the ids and repeated ids count, not just
  // membership. EXPECT_EQ lets the remaining queries run after a mismatch, and the trace says
  // which one failed.
  for (const auto& q : queries) {
    SCOPED_TRACE((q.targets ? "targets of " : "sources of ") + q.name + "/" + std::to_string(q.id));
    EXPECT_EQ(q.targets ? index.getTargets(q.name, q.id) : index.getSources(q.name, q.id),
              q.expected);
  }
}

// `edges` is keyed by name, so the order of edges within a name is checked while the order in
// which the names are walked is left open.
struct Scenario {
  const char* title;
  std::vector<Op> ops;
  Groups edges;
  std::vector<Query> queries;
};

void runScenarios(const std::vector<Scenario>& scenarios) {
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.title);
    RelationIndex index;
    apply(index, s.ops);
    EXPECT_EQ(groupsOf(index), s.edges);
    checkQueries(index, s.queries);
  }
}

TEST(RelationIndexTest, AddAndLookup) {
  // In the two shorter-list rows the repeated edge is 1→4 and 4→1. For 1→4, object 1 has three
  // targets {2, 3, 4} and object 4 two sources {1, 5}; for 4→1 it is the other way round, with two
  // targets {1, 5} against three sources {2, 3, 4}. In the row after them, 1→4 is new: object 4 is
  // known but has only source 5, so the edge must be added although both ids already occur.
  runScenarios({
      {"an edge added twice is stored once",
       {add("sourceDocument", 5, 9), add("sourceDocument", 5, 9)},
       {{"sourceDocument", {{5, 9}}}},
       {targets("sourceDocument", 5, {9}), sources("sourceDocument", 9, {5})}},
      {"targets keep the order of their first add",
       {add("r", 1, 2), add("r", 1, 3), add("r", 1, 2)},
       {{"r", {{1, 2}, {1, 3}}}},
       {targets("r", 1, {2, 3}), sources("r", 2, {1}), sources("r", 3, {1})}},
      {"sources keep the order of their first add",
       {add("r", 3, 9), add("r", 1, 9), add("r", 2, 9), add("r", 1, 9)},
       {{"r", {{3, 9}, {1, 9}, {2, 9}}}},
       {sources("r", 9, {3, 1, 2}), targets("r", 9, {})}},
      {"the same pair under two names is two edges",
       {add("a", 1, 2), add("b", 1, 2), add("a", 1, 3)},
       {{"a", {{1, 2}, {1, 3}}}, {"b", {{1, 2}}}},
       {targets("a", 1, {2, 3}), targets("b", 1, {2}), sources("b", 3, {})}},
      {"direction matters",
       {add("r", 1, 2), add("r", 2, 1)},
       {{"r", {{1, 2}, {2, 1}}}},
       {targets("r", 1, {2}), targets("r", 2, {1}), sources("r", 1, {2})}},
      {"an object may relate to itself",
       {add("r", 4, 4), add("r", 4, 4)},
       {{"r", {{4, 4}}}},
       {targets("r", 4, {4}), sources("r", 4, {4})}},
      // The duplicate check looks in whichever of the two lists is shorter;
      // both choices must find the edge, and must not invent one.
      {"duplicate found through the shorter source list",
       {add("r", 1, 2), add("r", 1, 3), add("r", 1, 4), add("r", 5, 4), add("r", 1, 4)},
       {{"r", {{1, 2}, {1, 3}, {1, 4}, {5, 4}}}},
       {targets("r", 1, {2, 3, 4}), sources("r", 4, {1, 5})}},
      {"duplicate found through the shorter target list",
       {add("r", 2, 1), add("r", 3, 1), add("r", 4, 1), add("r", 4, 5), add("r", 4, 1)},
       {{"r", {{2, 1}, {3, 1}, {4, 1}, {4, 5}}}},
       {sources("r", 1, {2, 3, 4}), targets("r", 4, {1, 5})}},
      {"a new edge between two known objects is not mistaken for a duplicate",
       {add("r", 1, 2), add("r", 1, 3), add("r", 5, 4), add("r", 1, 4)},
       {{"r", {{1, 2}, {1, 3}, {5, 4}, {1, 4}}}},
       {targets("r", 1, {2, 3, 4}), sources("r", 4, {5, 1})}},
      {"unknown names and ids give empty lists",
       {add("r", 1, 2)},
       {{"r", {{1, 2}}}},
       {targets("x", 1, {}), targets("r", 2, {}), sources("r", 1, {}), targets("", 1, {}),
        sources("R", 2, {})}},
  });
}

TEST(RelationIndexTest, RemoveObject) {
  // A removal must take the edge out of the list at its other end too, which is why the queries
  // ask about the neighbours as well as the removed object. Where an object comes back, its edge
  // goes to the end: after 1→2 and 1→3, removing 2 and adding 1→4, 1→2 and 1→3 gives the targets
  // {3, 4, 2}, the last add being a duplicate.
  runScenarios({
      {"every edge touching the object goes, under its name",
       {add("r", 1, 2), add("r", 3, 1), add("r", 3, 4), removeObj(1)},
       {{"r", {{3, 4}}}},
       {targets("r", 3, {4}), sources("r", 1, {}), targets("r", 1, {}), sources("r", 2, {})}},
      {"all names are cleaned and the rest keeps its order",
       {add("a", 1, 2), add("b", 3, 1), add("a", 3, 4), add("a", 5, 1), add("a", 5, 6),
        add("b", 7, 8), add("b", 1, 9), removeObj(1)},
       {{"a", {{3, 4}, {5, 6}}}, {"b", {{7, 8}}}},
       {targets("a", 5, {6}), sources("b", 1, {}), targets("b", 3, {}), sources("b", 9, {}),
        sources("a", 2, {})}},
      {"a hub loses one target, the others keep their order",
       {add("r", 1, 2), add("r", 1, 3), add("r", 1, 4), add("r", 1, 5), add("r", 1, 6),
        removeObj(4)},
       {{"r", {{1, 2}, {1, 3}, {1, 5}, {1, 6}}}},
       {targets("r", 1, {2, 3, 5, 6}), sources("r", 4, {})}},
      {"a self edge goes with its object",
       {add("r", 1, 1), add("r", 1, 2), add("r", 2, 1), add("r", 2, 3), removeObj(1)},
       {{"r", {{2, 3}}}},
       {targets("r", 1, {}), sources("r", 1, {}), targets("r", 2, {3}), sources("r", 2, {})}},
      {"an unknown id changes nothing",
       {add("r", 1, 2), removeObj(9), removeObj(0)},
       {{"r", {{1, 2}}}},
       {targets("r", 1, {2})}},
      {"an object can be related again after its removal",
       {add("r", 1, 2), add("r", 1, 3), removeObj(2), add("r", 1, 4), add("r", 1, 2),
        add("r", 1, 3)},
       {{"r", {{1, 3}, {1, 4}, {1, 2}}}},
       {targets("r", 1, {3, 4, 2}), sources("r", 2, {1})}},
      {"removing every object empties the index",
       {add("r", 1, 2), add("s", 2, 3), removeObj(2)},
       {},
       {targets("r", 1, {}), sources("s", 3, {})}},
  });
}

class RelationIndexFileTest : public testing::TempDirTest {
 protected:
  std::string file() const { return path("relations.bin"); }
};

// Random adds and removals over a few names and ids, checked after every step
// against a plain list of edges, then once more after a save and reload.
TEST_F(RelationIndexFileTest, MatchesAPlainEdgeListUnderRandomOperations) {
  const std::vector<std::string> names = {"a", "b", "sourceDocument"};
  // Eight ids and three names allow just 3 × 8 × 8 = 192 different edges, so 1500 steps often hit
  // duplicates, self edges and objects with several neighbours. Id 0 is among them as an ordinary
  // id.
  constexpr uint64_t kIds = 8;
  std::vector<FileEdge> model;
  // Works out the expected groups and neighbour lists by scanning the model, whose order is the
  // order of first adds. The ASSERTs leave only this lambda, so the caller has to ask for a fatal
  // failure itself.
  const auto check = [&](const RelationIndex& index) {
    Groups expected;
    for (const auto& e : model) expected[e.name].emplace_back(e.from, e.to);
    ASSERT_EQ(groupsOf(index), expected);
    for (const auto& name : names) {
      for (uint64_t id = 0; id < kIds; ++id) {
        Ids out;
        Ids in;
        for (const auto& e : model) {
          if (e.name != name) continue;
          if (e.from == id) out.push_back(e.to);
          if (e.to == id) in.push_back(e.from);
        }
        ASSERT_EQ(index.getTargets(name, id), out) << name << " " << id;
        ASSERT_EQ(index.getSources(name, id), in) << name << " " << id;
      }
    }
  };

  // The fixed seed repeats the same steps in each run. Taking remainders of the raw generator
  // output, instead of using a standard distribution, keeps them the same across standard
  // libraries too, since only the generator's sequence is fixed by the standard.
  std::mt19937_64 rng(20240611);
  RelationIndex index;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    // Eight of ten remainders add an edge and two remove an object. A removal can take many edges
    // at once, so adds must outnumber removals for the lists to grow.
    if (rng() % 10 < 8) {
      const std::string& name = names[rng() % names.size()];
      const uint64_t from = rng() % kIds;
      const uint64_t to = rng() % kIds;
      index.addRelation(name, from, to);
      // The model applies the duplicate rule itself: an edge it already holds keeps its old
      // position and is not appended again.
      const bool known = std::any_of(model.begin(), model.end(), [&](const FileEdge& e) {
        return e.name == name && e.from == from && e.to == to;
      });
      if (!known) model.push_back({name, from, to});
    } else {
      const uint64_t id = rng() % kIds;
      index.removeObject(id);
      // std::remove_if keeps the order of the elements that stay, and the order comparison in
      // `check` relies on that.
      model.erase(std::remove_if(model.begin(), model.end(),
                                 [id](const FileEdge& e) { return e.from == id || e.to == id; }),
                  model.end());
    }
    check(index);
    // Once the index and the model differ, later steps would only repeat the failure, so the test
    // stops at the first step that went wrong.
    if (::testing::Test::HasFatalFailure()) return;
  }

  ASSERT_TRUE(index.save(file()));
  RelationIndex reloaded;
  EXPECT_TRUE(reloaded.load(file()));
  check(reloaded);
}

TEST(RelationIndexTest, ClearEmptiesEveryDirection) {
  RelationIndex index;
  apply(index, {add("r", 1, 2), add("s", 3, 4)});
  index.clear();
  EXPECT_EQ(index.edgeCount(), 0u);
  EXPECT_EQ(groupsOf(index), Groups{});
  checkQueries(index, {targets("r", 1, {}), sources("s", 4, {})});
  // Adding an edge that existed before clear() shows that nothing of it lingers: it must not be
  // taken for a duplicate, and its target must appear once.
  index.addRelation("r", 1, 2);
  EXPECT_EQ(index.getTargets("r", 1), Ids{2});
}

TEST_F(RelationIndexFileTest, FileLayoutByteByByte) {
  RelationIndex index;
  CaptureStderr();
  ASSERT_TRUE(index.save(file()));
  // An empty index still writes a file, the 16-byte header with count 0.
  EXPECT_EQ(readFile(file()), relationsFile(0, {}));

  // The bytes of the two ids all differ from one another, so a wrong byte order or swapped ids
  // changes the file. The second add is a duplicate and must not lead to a second record.
  index.addRelation("sourceDocument", 0x0102030405060708ull, 0x1112131415161718ull);
  index.addRelation("sourceDocument", 0x0102030405060708ull, 0x1112131415161718ull);
  ASSERT_TRUE(index.save(file()));
  EXPECT_EQ(GetCapturedStderr(), "");
  const std::string expected = relationsFile(
      1, {edgeRecord(0x0102030405060708ull, 0x1112131415161718ull, "sourceDocument")});
  const std::string bytes = readFile(file());
  // Must stay fatal, because the loop below indexes `bytes` by the length of `expected`. Comparing
  // byte by byte lets a failure name its offset.
  ASSERT_EQ(bytes.size(), 16u + 88u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<int>(static_cast<unsigned char>(bytes[i])),
              static_cast<int>(static_cast<unsigned char>(expected[i])))
        << "byte " << i;
  }
  // A successful save leaves nothing in the directory besides the target file.
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{"relations.bin"});
}

TEST_F(RelationIndexFileTest, SaveAndLoadKeepEachNamesEdgesInOrder) {
  RelationIndex index;
  // The names are interleaved on purpose, so writing edges in plain order of adding would split
  // them: b, a, b, a and so on. Edge 0→0 shows that zero ids survive the file.
  apply(index, {add("b", 9, 1), add("a", 1, 2), add("b", 3, 4), add("a", 1, 3), add("a", 7, 2),
                add("b", 9, 5), add("c", 0, 0), add("a", 4, 2)});
  const Groups before = groupsOf(index);
  ASSERT_TRUE(index.save(file()));

  // The file holds each name as one run of records, in the order added.
  const std::vector<FileEdge> records = parseRecords(readFile(file()));
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(groupsOfFirst(records, records.size()), before);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i == 0 || records[i].name != records[i - 1].name) {
      EXPECT_TRUE(seen.insert(records[i].name).second) << records[i].name << " is split";
    }
  }

  RelationIndex reloaded;
  // This edge must be gone after the load, which replaces the content of the index and does not
  // add to it.
  reloaded.addRelation("stale", 100, 200);
  CaptureStderr();
  ASSERT_TRUE(reloaded.load(file()));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(groupsOf(reloaded), before);
  checkQueries(reloaded, {targets("a", 1, {2, 3}), sources("a", 2, {1, 7, 4}),
                          targets("b", 9, {1, 5}), targets("stale", 100, {})});
}

TEST_F(RelationIndexFileTest, LongNamesAreCutToTheirFirst63BytesOnEntry) {
  const std::string name80(80, 'n');
  const std::string name64 = std::string(63, 'm') + "X";
  const std::string name63(63, 'k');
  struct Case {
    const char* title;
    std::string given;
    std::string stored;
  };
  // `given` goes into addRelation and `stored` is what the file and the walk must show. The limit
  // of 63 leaves room for the NUL in the 64-byte field, so the name of 64 bytes loses its final X.
  // An embedded NUL ends the name early, so five bytes "ab\0cd" are stored as "ab".
  const std::vector<Case> cases = {
      {"80 bytes", name80, name80.substr(0, 63)},
      {"64 bytes", name64, name64.substr(0, 63)},
      {"63 bytes", name63, name63},
      {"embedded NUL", std::string("ab\0cd", 5), "ab"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RelationIndex index;
    index.addRelation(c.given, 1, 2);
    ASSERT_TRUE(index.save(file()));
    EXPECT_EQ(readFile(file()), relationsFile(1, {edgeRecord(1, 2, c.stored)}));
    RelationIndex reloaded;
    ASSERT_TRUE(reloaded.load(file()));
    // The same checks run on the index that was filled directly and on the one read back, so
    // cutting on entry and reading from the file must agree. Lookups use the full name as well as
    // the cut one, because the name in a query has to be cut in the same way as in an add.
    for (const RelationIndex* idx : {&index, &reloaded}) {
      SCOPED_TRACE(idx == &index ? "before reload" : "after reload");
      EXPECT_EQ(groupsOf(*idx), (Groups{{c.stored, {{1, 2}}}}));
      checkQueries(*idx, {targets(c.given, 1, {2}), targets(c.stored, 1, {2}),
                          sources(c.given, 2, {1}), sources(c.stored, 2, {1})});
    }
  }

  // Names that agree in their first 63 bytes are one relation.
  RelationIndex index;
  // Both names reduce to 63 times 'n', so the second add is a duplicate of the first and the count
  // stays at 1.
  index.addRelation(name80, 1, 2);
  index.addRelation(name80.substr(0, 63) + "different tail", 1, 2);
  EXPECT_EQ(index.edgeCount(), 1u);
  index.removeObject(2);
  EXPECT_TRUE(index.getSources(name80, 2).empty());
}

TEST_F(RelationIndexFileTest, LoadOutcomes) {
  const std::string r12 = edgeRecord(1, 2, "r");
  const std::string s34 = edgeRecord(3, 4, "s");
  const Groups two = {{"r", {{1, 2}}}, {"s", {{3, 4}}}};
  const Groups unchanged = {{"old", {{100, 200}}}};
  const std::string good = relationsFile(2, {r12, s34});
  // Same length and shape as the right magic, different letters: the file must be refused by its
  // content.
  std::string other_magic = good;
  other_magic.replace(0, 8, std::string("TSRKOBJ\0", 8));
  std::string low_magic = good;
  // Changes only the eighth byte, which must be zero. A comparison that stopped at the seven
  // letters would accept this file.
  low_magic[7] = 1;
  const auto unsupported = [&](const char* version) {
    return "[Tessark ERROR] RelationIndex: Unsupported version " + std::string(version) + " in " +
           file() + " (reads version 1)\n";
  };

  struct Case {
    const char* title;
    enum { kNothing, kFile, kDirectory } what;
    std::string bytes;
    bool result;
    Groups after;
    std::string log = "";  // the only refusal said aloud is that of a version
  };
  // The outcome depends on how far the load gets. A missing file or a directory counts as success
  // and leaves the index alone; a header that is short or refused fails and also leaves it alone.
  // Once the header is accepted the old content goes, and a file that ends early fails but keeps
  // its complete edges: cut to 191 bytes, `good` still yields 1→2. The version is judged before
  // the count is needed, so a 12-byte file of version 2 still gets the version message. Unlike
  // addRelation, a load does not drop repeated edges.
  const std::vector<Case> cases = {
      {"no file", Case::kNothing, "", true, unchanged},
      {"a directory in its place", Case::kDirectory, "", true, unchanged},
      {"empty file", Case::kFile, "", false, unchanged},
      {"seven bytes of the magic", Case::kFile, good.substr(0, 7), false, unchanged},
      {"another file's magic", Case::kFile, other_magic, false, unchanged},
      {"magic without its zero byte", Case::kFile, low_magic, false, unchanged},
      {"magic only", Case::kFile, good.substr(0, 8), false, unchanged},
      {"header cut inside the count", Case::kFile, good.substr(0, 15), false, unchanged},
      {"count 0", Case::kFile, relationsFile(0, {}), true, {}},
      {"count 0 with bytes after it", Case::kFile, relationsFile(0, {r12}), true, {}},
      {"version 0", Case::kFile, relationsFile(2, {r12, s34}, 0), false, unchanged,
       unsupported("0")},
      {"version 2", Case::kFile, relationsFile(2, {r12, s34}, 2), false, unchanged,
       unsupported("2")},
      {"largest version", Case::kFile, relationsFile(2, {r12, s34}, 0xFFFFFFFFu), false, unchanged,
       unsupported("4294967295")},
      {"version 2 without its count", Case::kFile, relationsFile(0, {}, 2).substr(0, 12), false,
       unchanged, unsupported("2")},
      {"bytes after the last edge", Case::kFile, good + "trailing", true, two},
      {"count beyond the edges present", Case::kFile, relationsFile(5, {r12, s34}), false, two},
      {"count 2^32-1, no edges", Case::kFile, relationsFile(0xFFFFFFFFu, {}), false, {}},
      {"count 2^32-1, two edges", Case::kFile, relationsFile(0xFFFFFFFFu, {r12, s34}), false, two},
      {"edge cut short", Case::kFile, good.substr(0, good.size() - 1), false, {{"r", {{1, 2}}}}},
      {"name field without a NUL",
       Case::kFile,
       relationsFile(1, {edgeRecord(5, 6, std::string(64, 'q'))}),
       true,
       {{std::string(63, 'q'), {{5, 6}}}}},
      {"bytes after the name's NUL",
       Case::kFile,
       relationsFile(1, {edgeRecord(5, 6, std::string("t\0junk", 6))}),
       true,
       {{"t", {{5, 6}}}}},
      {"an edge held twice comes in twice",
       Case::kFile,
       relationsFile(3, {r12, s34, r12}),
       true,
       {{"r", {{1, 2}, {1, 2}}}, {"s", {{3, 4}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The previous case may have left a file or a directory at this path. A leftover directory
    // would keep the next file from being written, and remove_all deals with either, or with
    // nothing there.
    std::filesystem::remove_all(file());
    if (c.what == Case::kFile) writeFile(file(), c.bytes);
    if (c.what == Case::kDirectory) std::filesystem::create_directory(file());
    RelationIndex index;
    // This edge tells an untouched index from a replaced one, even where the load returns false in
    // both cases.
    index.addRelation("old", 100, 200);
    CaptureStderr();
    EXPECT_EQ(index.load(file()), c.result);
    EXPECT_EQ(GetCapturedStderr(), c.log);
    EXPECT_EQ(groupsOf(index), c.after);
    for (const auto& [name, pairs] : c.after) {
      for (const auto& [from, to] : pairs) {
        const Ids out = index.getTargets(name, from);
        const Ids in = index.getSources(name, to);
        // Compares the number of occurrences, as a file may hold an edge more than once. For 1→2
        // held twice, the targets of 1 must contain 2 twice and the sources of 2 must contain 1
        // twice.
        EXPECT_EQ(std::count(out.begin(), out.end(), to),
                  std::count(pairs.begin(), pairs.end(), std::make_pair(from, to)));
        EXPECT_EQ(std::count(in.begin(), in.end(), from),
                  std::count(pairs.begin(), pairs.end(), std::make_pair(from, to)));
      }
    }
  }
}

// A file that repeats an edge brings both copies into every map; removing an
// object must clear all of them from both directions.
TEST_F(RelationIndexFileTest, RepeatedEdgesFromAFileLeaveTogether) {
  const std::string r12 = edgeRecord(1, 2, "r");
  writeFile(file(),
            relationsFile(5, {r12, r12, edgeRecord(1, 3, "r"), r12, edgeRecord(4, 2, "r")}));
  RelationIndex index;
  ASSERT_TRUE(index.load(file()));
  checkQueries(index, {targets("r", 1, {2, 2, 3, 2}), sources("r", 2, {1, 1, 1, 4})});
  // Object 1 has three copies of 1→2 and one edge 1→3. The sources of 2 go from {1, 1, 1, 4} to
  // {4}, so the removal has to take every copy and not just the first it meets.
  index.removeObject(1);
  EXPECT_EQ(groupsOf(index), (Groups{{"r", {{4, 2}}}}));
  checkQueries(index, {targets("r", 1, {}), sources("r", 2, {4}), sources("r", 3, {})});
}

TEST_F(RelationIndexFileTest, EveryTruncationKeepsTheCompleteEdgesBeforeTheCut) {
  RelationIndex source;
  apply(source, {add("a", 1, 2), add("b", 2, 3), add("a", 1, 4), add("b", 5, 3), add("c", 6, 6)});
  ASSERT_TRUE(source.save(file()));
  const std::string whole = readFile(file());
  // Expected edges are taken in file order, which differs from the order of the adds because save
  // groups them by name. The prefix that survives a cut is a prefix of the file.
  const std::vector<FileEdge> records = parseRecords(whole);
  ASSERT_EQ(records.size(), 5u);

  // Five edges make 16 + 5 × 88 = 456 bytes, so the cuts run from 0 to 455. Each must fail, since
  // either the header is incomplete or it still promises five edges.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    writeFile(file(), whole.substr(0, cut));
    RelationIndex index;
    index.addRelation("old", 100, 200);
    EXPECT_FALSE(index.load(file()));
    // Below the header size the old edge must still be there. From there on it is gone and the
    // division counts the complete records: a cut at 191 gives (191 − 16) / 88 = 1, and a cut at
    // exactly 16 gives an empty index.
    const Groups expected = cut < RelationIndex::kHeaderBytes
                                ? Groups{{"old", {{100, 200}}}}
                                : groupsOfFirst(records, (cut - RelationIndex::kHeaderBytes) / 88);
    ASSERT_EQ(groupsOf(index), expected);
  }
  writeFile(file(), whole);
  RelationIndex index;
  EXPECT_TRUE(index.load(file()));
  EXPECT_EQ(groupsOf(index), groupsOf(source));
}

TEST_F(RelationIndexFileTest, FailedSaveLeavesThePreviousFile) {
  RelationIndex index;
  apply(index, {add("r", 1, 2), add("s", 3, 4)});
  ASSERT_TRUE(index.save(file()));
  const std::string before = readFile(file());
  // Makes the next file much larger than the write limit used below: 102 edges need 16 + 102 × 88
  // = 8992 bytes. The file already on disk has two edges and 192 bytes.
  for (uint64_t i = 0; i < 100; ++i) index.addRelation("lost", i, i + 1);

  CaptureStderr();
  EXPECT_FALSE(index.save(path("missing-dir/relations.bin")));
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{"relations.bin"});

  // A write that dies halfway: the file-size limit stops the new file after
  // a few hundred bytes, as a full disk would.
  bool saved = true;
  const std::string log = stderrUnderFileSizeLimit(500, [&] { saved = index.save(file()); });

  EXPECT_FALSE(saved);
  EXPECT_EQ(log, "");
  // The old file must be unchanged byte for byte, and the directory listing after it shows that
  // the half-written data was not left behind under another name.
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{"relations.bin"});
  RelationIndex reloaded;
  ASSERT_TRUE(reloaded.load(file()));
  EXPECT_EQ(groupsOf(reloaded), (Groups{{"r", {{1, 2}}}, {"s", {{3, 4}}}}));
}

class RelationIndexConcurrencyTest : public testing::TempDirTest {};

// Two writers each build a chain of their own ids and remove every fifth id
// shortly after adding it, while readers query and walk, two savers write the
// same file and a loader keeps reading that file into a second index. Every
// save must succeed, every load must see a whole file, and the end state is
// exactly the writers' own.
TEST_F(RelationIndexConcurrencyTest, WritersReadersSaversAndLoaderAgree) {
  const std::string file = path("relations.bin");
  constexpr uint64_t kPerWriter = 300;
  constexpr uint64_t kHub = 99999;
  // Picks the offsets 2, 7, 12 and so on within a writer's ids: 1007 gives 7, and 7 % 5 is 2. The
  // hub gives 999 % 5 = 4 and is never picked.
  const auto removed = [](uint64_t id) { return id % 1000 % 5 == 2; };
  const auto inRange = [&](uint64_t id) {
    // Each range includes one id more than a writer has steps, because the last link points to
    // base + 300, which is a target but never a source.
    return id == kHub || (id >= 1000 && id < 1000 + kPerWriter + 1) ||
           (id >= 2000 && id < 2000 + kPerWriter + 1);
  };

  RelationIndex index;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (uint64_t w = 1; w <= 2; ++w) {
    // `w` is captured by value because the loop variable changes, and ends, while the thread is
    // still running.
    threads.emplace_back([&index, w, &removed] {
      const uint64_t base = w * 1000;
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        index.addRelation("link", base + i, base + i + 1);
        index.addRelation("hub", base + i, kHub);
        // Lags two steps behind, so both links of the object already exist and no later step names
        // it again: at step 9 object base + 7 goes, and the adds have moved on to base + 9. A
        // removed object therefore stays removed, which makes the end state predictable. The test
        // for i >= 2 keeps to ids this writer has already added.
        if (i >= 2 && removed(base + i - 2)) index.removeObject(base + i - 2);
      }
    });
  }
  // Readers, savers and the loader run a bounded number of rounds: spinning
  // until the writers are done could starve them on a reader-preferring lock.
  constexpr int kRounds = 200;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds && !done.load(); ++round) {
      for (uint64_t id : index.getSources("hub", kHub)) EXPECT_TRUE(inRange(id));
      // Each id links only to its successor, so a list longer than one would mean a duplicate or a
      // foreign edge. It may be empty while the writer has not got that far.
      EXPECT_LE(index.getTargets("link", 1000 + kPerWriter / 2).size(), 1u);
      index.forEachEdge(
          [&](const RelationEdge& e) { EXPECT_TRUE(inRange(e.from_id) && inRange(e.to_id)); });
    }
  });
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds && !done.load(); ++round) {
        // Both savers write to the same path, often at the same moment, and neither may make the
        // other fail.
        EXPECT_TRUE(index.save(file));
      }
    });
  }
  threads.emplace_back([&] {
    RelationIndex mirror;
    for (int round = 0; round < kRounds && !done.load(); ++round) {
      // The loader may be faster than the first save. That is no failure, since loading a missing
      // file returns true and leaves the mirror empty.
      EXPECT_TRUE(mirror.load(file));
      // A whole snapshot: every edge is there in both directions.
      mirror.forEachEdge(
          [&](const RelationEdge& e) { EXPECT_TRUE(inRange(e.from_id) && inRange(e.to_id)); });
      for (uint64_t id : mirror.getSources("hub", kHub)) {
        const Ids out = mirror.getTargets("hub", id);
        EXPECT_EQ(out, Ids{kHub});
      }
    }
  });
  // The writers were started first, so they are threads 0 and 1. `done` may be set only after both
  // have ended; the other threads then stop after their current round.
  threads[0].join();
  threads[1].join();
  done.store(true);
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();

  Groups expected;
  for (uint64_t w = 1; w <= 2; ++w) {
    const uint64_t base = w * 1000;
    for (uint64_t i = 0; i < kPerWriter; ++i) {
      const uint64_t from = base + i;
      // The last two ids of a chain are never reached by the removal.
      const bool gone = removed(from) && i + 2 < kPerWriter;
      // A link is lost when either of its ends is removed. Removing 1002 takes 1001→1002 and
      // 1002→1003, so of five successive links three remain. Each writer removes 60 of its ids and
      // keeps 300 − 120 = 180 links. The bound is i + 3 here because the object in question is one
      // step further along.
      const bool next_gone = removed(from + 1) && i + 3 < kPerWriter;
      if (!gone && !next_gone) expected["link"].emplace_back(from, from + 1);
    }
  }
  const Groups actual = groupsOf(index);
  ASSERT_EQ(actual.count("link"), 1u);
  Pairs link = actual.at("link");
  // How the two writers' adds interleave differs between runs, so the order within a name is not
  // fixed. The expected pairs are built in ascending order and need no sorting.
  std::sort(link.begin(), link.end());
  EXPECT_EQ(link, expected["link"]);
  Ids hub = index.getSources("hub", kHub);
  std::sort(hub.begin(), hub.end());
  Ids expected_hub;
  for (uint64_t w = 1; w <= 2; ++w) {
    for (uint64_t i = 0; i < kPerWriter; ++i) {
      // A hub edge depends only on its own source being removed, not on the successor, so each
      // writer keeps 300 − 60 = 240 of them.
      if (!(removed(w * 1000 + i) && i + 2 < kPerWriter)) expected_hub.push_back(w * 1000 + i);
    }
  }
  EXPECT_EQ(hub, expected_hub);

  ASSERT_TRUE(index.save(file));
  RelationIndex reloaded;
  ASSERT_TRUE(reloaded.load(file));
  // Compared with the unsorted groups: whatever order the threads produced, a save and reload must
  // keep it.
  EXPECT_EQ(groupsOf(reloaded), actual);
}

}  // namespace
}  // namespace tessark
