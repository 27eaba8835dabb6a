#include "tessark/kg_expander.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tessark {
namespace {

using Ids = std::vector<uint64_t>;

QueryResult result(uint64_t id, const std::string& text) {
  ChunkNode node;
  std::memset(&node, 0, sizeof node);
  node.id = id;
  std::memcpy(node.text, text.data(), std::min(text.size(), sizeof node.text - 1));
  return makeQueryResult(node);
}

void record(KnowledgeGraph& graph, uint64_t chunk, const std::vector<std::string>& texts) {
  std::vector<Entity> list;
  for (const auto& t : texts) list.push_back(Entity{t, "PROPER_NOUN", 0, 0, 0.75f});
  graph.addChunkEntities(chunk, list);
}

class KGExpanderTest : public ::testing::Test {
 protected:
  KnowledgeGraph graph_;
  KGExtractor extractor_;
  ChunkStore store_;
  KGExpander expander_{&graph_, &extractor_, &store_};
};

TEST_F(KGExpanderTest, FollowsSeedsAndTheirNeighbours) {
  record(graph_, 1, {"alice", "bob"});
  record(graph_, 2, {"bob", "carol"});
  record(graph_, 3, {"carol"});
  // The text yields "alice" and "bob"; "carol" joins the pool as bob's
  // neighbour, so chunk 2 scores 2 and chunk 3 scores 1.
  EXPECT_EQ(expander_.expand({result(1, "Then Alice met x Bob.")}, 5), (Ids{2, 3}));
}

TEST_F(KGExpanderTest, NoEntitiesNoCollaboratorsOrNoResultsGiveNothing) {
  record(graph_, 1, {"alice"});
  record(graph_, 2, {"alice"});
  EXPECT_EQ(expander_.expand({result(1, "nothing capitalised here.")}, 5), Ids{});
  EXPECT_EQ(expander_.expand({}, 5), Ids{});
  const std::vector<QueryResult> results = {result(1, "x Alice.")};
  EXPECT_EQ(expander_.expand(results, 5), Ids{2});
  EXPECT_EQ(KGExpander(nullptr, &extractor_, &store_).expand(results, 5), Ids{});
  EXPECT_EQ(KGExpander(&graph_, nullptr, &store_).expand(results, 5), Ids{});
  EXPECT_EQ(KGExpander(&graph_, &extractor_, nullptr).expand(results, 5), Ids{});
}

TEST_F(KGExpanderTest, RanksByCountThenIdAndSkipsResults) {
  record(graph_, 40, {"alice"});
  record(graph_, 30, {"alice", "bob"});
  record(graph_, 20, {"bob"});
  record(graph_, 10, {"alice"});
  record(graph_, 50, {"alice"});
  record(graph_, 50, {"alice"});        // recorded twice: two points
  record(graph_, 2, {"alice", "bob"});  // a result, however well it scores
  const std::vector<QueryResult> results = {result(1, "x Alice and x Bob."),
                                            result(2, "no entities.")};
  EXPECT_EQ(expander_.expand(results, 10), (Ids{30, 50, 10, 20, 40}));
  EXPECT_EQ(expander_.expand(results, 2), (Ids{30, 50}));
}

TEST_F(KGExpanderTest, OnlyTheFirstThreeResultsSeed) {
  record(graph_, 20, {"alice"});
  record(graph_, 21, {"bob"});
  record(graph_, 22, {"carol"});
  record(graph_, 23, {"dave"});
  record(graph_, 4, {"alice"});  // the fourth result is still never returned
  const std::vector<QueryResult> results = {result(1, "x Alice."), result(2, "x Bob."),
                                            result(3, "x Carol."), result(4, "x Dave.")};
  EXPECT_EQ(expander_.expand(results, 5), (Ids{20, 21, 22}));
}

TEST_F(KGExpanderTest, BudgetCapsTheOutput) {
  for (uint64_t id = 10; id < 18; ++id) record(graph_, id, {"alice"});
  const std::vector<QueryResult> results = {result(1, "x Alice.")};
  EXPECT_EQ(expander_.expand(results, 5), (Ids{10, 11, 12, 13, 14}));
  EXPECT_EQ(expander_.expand(results, 0), Ids{});
  EXPECT_EQ(expander_.expand(results, -3), Ids{});
}

TEST_F(KGExpanderTest, UnterminatedTextIsReadTo511Bytes) {
  record(graph_, 9, {"alice"});
  QueryResult r = result(1, "");
  std::memset(r.text, 'z', sizeof r.text);
  std::memcpy(r.text, "x Alice ", 8);
  // A capitalised word that only the 512th byte would complete.
  std::memcpy(r.text + 509, " B", 2);
  std::memset(r.text + 511, 'Q', 1);
  record(graph_, 8, {"bq"});
  EXPECT_EQ(expander_.expand({r}, 5), Ids{9});
}

}  // namespace
}  // namespace tessark
