#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "support/test_util.h"

namespace tessark {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ApiTest;

// What the chunk writers store, followed by their thread and round.
constexpr const char* kWriterText = "Kestrel Vane met Arlo Quint at harbour ";

// Every kind of call on one handle from its own thread for a bounded time,
// then the handle must hold one database: each stored chunk in every index
// under its id and nothing else there, the objects and edges the threads
// left, and the same again after a close and reopen. The threads run for
// TESSARK_SOAK_SECONDS (2 by default), each also bounded in rounds.
class ConcurrencySoak : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    embedder_ = tsrk_embedder_create("soak", (testing::sourceDir() + "/data/vocab.txt").c_str(), 0);
    ASSERT_NE(embedder_, nullptr);
    const char* env = std::getenv("TESSARK_SOAK_SECONDS");
    seconds_ = env ? std::atof(env) : 2.0;
  }
  void TearDown() override {
    tsrk_embedder_destroy(embedder_);
    ApiTest::TearDown();
  }

  static constexpr int kPreloaded = 60;
  // Every kind of call from its own thread on a handle of the format.
  void soak(int32_t format, int preloaded);

  // Runs `round` until the soak's time is up or `max_rounds` have run;
  // returns the rounds run.
  int loop(int max_rounds, const std::function<void(int)>& round) const {
    int n = 0;
    while (n < max_rounds && Clock::now() < deadline_) round(n++);
    return n;
  }

  // Every chunk of the store is in the vector, page, keyword and knowledge
  // indexes under its id with its own text, page and entities, and the
  // indexes hold nothing more.
  void expectChunksIndexedEverywhere(const std::set<uint32_t>& docs,
                                     const std::vector<uint64_t>& removed) {
    std::vector<ChunkNode> chunks;
    db_->chunk_store->forEach([&](const ChunkNode& c) { chunks.push_back(c); });
    std::unordered_set<uint64_t> stored;
    for (const ChunkNode& c : chunks) stored.insert(c.id);
    ASSERT_EQ(stored.size(), chunks.size());

    // The vector index holds one live slot per chunk, with the chunk's own
    // embedding; a search for that embedding finds the chunk by its id
    // (the graph is approximate, so a rare node may be unreachable).
    const HNSWIndex& hnsw = *db_->hnsw_index;
    EXPECT_EQ(hnsw.size(), chunks.size());
    std::multiset<std::vector<float>> live;
    for (uint32_t i = 0; i < hnsw.nodeCount(); ++i) {
      if (!hnsw.isDeleted(i)) live.emplace(hnsw.getEmbedding(i), hnsw.getEmbedding(i) + 384);
    }
    const auto width = static_cast<int32_t>(hnsw.nodeCount() + 16);
    std::size_t found = 0;
    for (const ChunkNode& c : chunks) {
      const auto it = live.find(std::vector<float>(c.embedding, c.embedding + 384));
      if (it == live.end()) {
        ADD_FAILURE() << "no live vector slot holds chunk " << c.id << "'s embedding";
      } else {
        live.erase(it);
      }
      for (const auto& hit : hnsw.knnSearch(c.embedding, 8, width)) {
        if (hit.first == c.id) {
          ++found;
          break;
        }
      }
    }
    EXPECT_TRUE(live.empty()) << live.size() << " live vector slots hold no chunk";
    EXPECT_GE(found * 100, chunks.size() * 99) << found << " of " << chunks.size() << " found";

    for (const ChunkNode& c : chunks) {
      uint32_t doc = 0, page = 0;
      ASSERT_TRUE(db_->page_index->getPage(c.id, doc, page)) << "chunk " << c.id;
      EXPECT_EQ(doc, c.doc_id);
      EXPECT_EQ(page, c.page_number);

      for (const Entity& e : db_->extractor->extract(c.text)) {
        const auto ids = db_->knowledge_graph->getChunksForEntity(e.text);
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end())
            << "chunk " << c.id << " missing under entity '" << e.text << "'";
      }
    }
    std::size_t paged = 0;
    for (uint32_t doc : docs) {
      for (uint64_t id : db_->page_index->getChunksForDoc(doc)) {
        EXPECT_EQ(stored.count(id), 1u) << "page index lists chunk " << id;
        ++paged;
      }
    }
    EXPECT_EQ(paged, chunks.size());

    KeywordIndex rebuilt;
    rebuilt.rebuild(*db_->chunk_store);
    EXPECT_EQ(db_->keyword_index->snapshot(), rebuilt.snapshot());

    const auto entities = db_->extractor->extract(kWriterText);
    ASSERT_FALSE(entities.empty());
    for (uint64_t id : removed) {
      uint32_t doc = 0, page = 0;
      EXPECT_FALSE(db_->page_index->getPage(id, doc, page)) << "removed chunk " << id;
      for (const Entity& e : entities) {
        const auto ids = db_->knowledge_graph->getChunksForEntity(e.text);
        EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << "removed chunk " << id;
      }
    }
  }

  std::string object(uint64_t id) {
    std::vector<char> buffer(4096);
    if (tsrk_object_get(db_, id, buffer.data(), static_cast<int32_t>(buffer.size())) != TSRK_OK) {
      return "";
    }
    return buffer.data();
  }

  std::vector<uint64_t> targets(const char* name, uint64_t from) {
    uint64_t ids[64];
    int32_t count = 64;
    EXPECT_EQ(tsrk_relation_get_targets(db_, name, from, ids, &count), TSRK_OK);
    return std::vector<uint64_t>(ids, ids + count);
  }

  tsrk_embedder* embedder_ = nullptr;
  double seconds_ = 2.0;
  Clock::time_point deadline_;
};

// A delta from another device: the next version of five objects it owns,
// the edges between them and one new passage.
std::string remoteDelta(int round) {
  const std::string clock = std::to_string(round + 1);
  std::string records, edges;
  for (int k = 1; k <= 5; ++k) {
    const std::string id = std::to_string(900000 + k);
    if (!records.empty()) records += ",";
    records += "{\"created_at\":1,\"data\":\"{\\\"round\\\":" + std::to_string(round) +
               "}\",\"id\":" + id + ",\"is_deleted\":false,\"sync_vector_clock\":" + clock +
               ",\"type_name\":\"remote\",\"updated_at\":" + clock + "}";
    if (!edges.empty()) edges += ",";
    edges += "{\"created_at\":1,\"from_id\":" + id +
             ",\"relation_name\":\"peer\",\"to_id\":" + std::to_string(900000 + k % 5 + 1) + "}";
  }
  return "{\"chunks\":[{\"doc_id\":77,\"id\":1,\"insert_timestamp\":1,\"page_number\":" +
         std::to_string(round) + ",\"text\":\"Bulletin " + std::to_string(round) +
         " from Orsolya Brand about the tide.\"}],\"edges\":[" + edges +
         "],\"from_clock\":0,\"records\":[" + records +
         "],\"source_device_id\":\"zz-remote\",\"to_clock\":" + clock + "}";
}

TEST_F(ConcurrencySoak, EveryKindOfCallOnOneHandleLeavesOneConsistentDatabase) {
  soak(TSRK_FORMAT_CLASSIC, 0);
}

// The same on a mapped directory that already holds chunks: the threads
// meet the mapped records and graph, the first insert that copies the graph
// into memory, and the indexes built on first use.
TEST_F(ConcurrencySoak, EveryKindOfCallOnAMappedDirectoryLeavesOneConsistentDatabase) {
  ASSERT_NE(open(1, TSRK_FORMAT_MAPPED), nullptr);
  for (int i = 0; i < kPreloaded; ++i) {
    const std::string text = kWriterText + std::string("preloaded ") + std::to_string(i) + ".";
    ASSERT_EQ(tsrk_insert_text(db_, embedder_, text.c_str(), 3, i % 4, nullptr), TSRK_OK);
  }
  closeDb();
  soak(TSRK_FORMAT_MAPPED, kPreloaded);
}

void ConcurrencySoak::soak(int32_t format, int preloaded) {
  ASSERT_NE(open(1, format), nullptr);
  ASSERT_EQ(tsrk_db_format(db_), format);
  std::atomic<int> failures{0};
  const auto expectOk = [&](tsrk_status status) {
    if (status != TSRK_OK) ++failures;
  };
  std::mutex removed_mu;
  std::vector<uint64_t> removed_chunks;
  std::vector<uint64_t> live_objects, removed_objects;
  int remote_rounds = 0;
  int rounds[6] = {};

  deadline_ = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds_ * 1000));
  std::vector<std::thread> threads;
  // Two writers of chunks: texts embedded by the library (doc 1) and the
  // caller's own vectors (doc 2); each removes every third of its chunks.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint64_t> mine;
      rounds[t] = loop(400, [&](int i) {
        const std::string text = kWriterText + std::to_string(t) + "-" + std::to_string(i) + ".";
        uint64_t id = 0;
        const auto status =
            t == 0 ? tsrk_insert_text(db_, embedder_, text.c_str(), 1, i % 9, &id)
                   : tsrk_insert_chunk(db_, text.c_str(), unitVector(i + 7).data(), 2, i % 9, &id);
        expectOk(status);
        mine.push_back(id);
        if (i % 3 == 2) {
          const uint64_t gone = mine[mine.size() - 2];
          expectOk(tsrk_remove_chunk(db_, gone));
          std::lock_guard<std::mutex> lock(removed_mu);
          removed_chunks.push_back(gone);
        }
      });
    });
  }
  // Queries of every kind. glibc's reader-writer lock prefers readers, so a
  // reader that never pauses could keep the writers out for good.
  threads.emplace_back([&] {
    rounds[2] = loop(300, [&](int i) {
      tsrk_query_options o;
      tsrk_default_query_options(&o);
      o.ranking = i % 2 ? TSRK_RANKING_CLASSIC : TSRK_RANKING_HYBRID;
      o.use_kg = 1;
      if (i % 3 == 0) {
        o.object_type = "note";
        o.object_field = "kind";
        o.object_value = "harbour";
      }
      tsrk_results* r =
          i % 4 < 2 ? tsrk_query_text_ex(db_, embedder_, "Arlo Quint harbour tide", &o)
                    : tsrk_query_vector_ex(db_, unitVector(i).data(), "Kestrel harbour", &o);
      if (r == nullptr) ++failures;
      for (int32_t k = 0; k < tsrk_result_count(r); ++k) (void)tsrk_result_text(r, k);
      tsrk_query_free(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  // Objects and relations: notes linked to chunks, every third note removed.
  threads.emplace_back([&] {
    rounds[3] = loop(400, [&](int i) {
      uint64_t id = 0;
      const std::string text = "{\"kind\":\"harbour\",\"n\":" + std::to_string(i) + "}";
      expectOk(tsrk_object_put(db_, "note", text.c_str(), &id));
      // The chunk may not be stored (yet, or any more): the writers race this
      // thread, and an edge to what is not stored is refused.
      const tsrk_status linked =
          tsrk_relation_add(db_, "sourceDocument", id, static_cast<uint64_t>(i + 1));
      if (linked != TSRK_ERR_NOT_FOUND) expectOk(linked);
      if (!live_objects.empty()) {
        expectOk(tsrk_relation_add(db_, "follows", id, live_objects.back()));
      }
      live_objects.push_back(id);
      if (i % 3 == 2) {
        const uint64_t gone = live_objects[live_objects.size() - 2];
        live_objects.erase(live_objects.end() - 2);
        expectOk(tsrk_object_remove(db_, gone));
        removed_objects.push_back(gone);
      }
      std::vector<char> buffer(1 << 16);
      expectOk(tsrk_object_query(db_, "note", "kind", "harbour", buffer.data(),
                                 static_cast<int32_t>(buffer.size()), 5));
    });
  });
  // One sync handle: exports of the recent changes and merges of another
  // device's deltas, whose passages are embedded and indexed on arrival.
  threads.emplace_back([&] {
    tsrk_sync* sync = tsrk_sync_create(db_, "aa-local");
    if (sync == nullptr) {
      ++failures;
      return;
    }
    expectOk(tsrk_sync_set_embedder(sync, embedder_));
    std::vector<char> buffer(1 << 20);
    rounds[4] = loop(200, [&](int i) {
      const std::string delta = remoteDelta(i);
      int32_t applied = 0;
      expectOk(tsrk_sync_apply_delta(sync, delta.c_str(), &applied, nullptr));
      if (applied != 5) ++failures;
      remote_rounds = i + 1;
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      expectOk(tsrk_sync_export_delta(sync, static_cast<uint64_t>(now - 50), buffer.data(),
                                      static_cast<int32_t>(buffer.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    tsrk_sync_destroy(sync);
  });
  threads.emplace_back([&] {
    rounds[5] = loop(100, [&](int) {
      expectOk(tsrk_save(db_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  });
  for (auto& th : threads) th.join();

  std::printf(
      "soak rounds: text inserts %d, vector inserts %d, queries %d, objects %d, "
      "merges %d, saves %d\n",
      rounds[0], rounds[1], rounds[2], rounds[3], rounds[4], rounds[5]);
  EXPECT_EQ(failures.load(), 0);
  for (int r : rounds) EXPECT_GT(r, 0) << "a thread never ran";

  const std::set<uint32_t> docs = {1, 2, 3, 77};
  expectChunksIndexedEverywhere(docs, removed_chunks);
  const std::size_t chunk_count = db_->chunk_store->size();
  EXPECT_EQ(chunk_count, static_cast<std::size_t>(rounds[0] - rounds[0] / 3 + rounds[1] -
                                                  rounds[1] / 3 + remote_rounds + preloaded));

  for (uint64_t id : live_objects) EXPECT_NE(object(id), "") << "object " << id;
  for (uint64_t id : removed_objects) {
    EXPECT_EQ(object(id), "") << "removed object " << id;
    EXPECT_TRUE(targets("sourceDocument", id).empty()) << "edge of removed object " << id;
    EXPECT_TRUE(targets("follows", id).empty()) << "edge of removed object " << id;
  }
  for (int k = 1; k <= 5; ++k) {
    EXPECT_NE(object(900000 + k).find("\"round\":" + std::to_string(remote_rounds - 1)),
              std::string::npos)
        << object(900000 + k);
    EXPECT_EQ(targets("peer", 900000 + k), std::vector<uint64_t>{uint64_t(900000 + k % 5 + 1)});
  }

  // The close saves after every writer has stopped, so the files hold
  // exactly this database.
  closeDb();
  ASSERT_NE(open(1, format), nullptr);
  EXPECT_EQ(db_->chunk_store->size(), chunk_count);
  expectChunksIndexedEverywhere(docs, removed_chunks);
  for (uint64_t id : live_objects) EXPECT_NE(object(id), "") << "object " << id;
  for (uint64_t id : removed_objects) EXPECT_EQ(object(id), "") << "removed object " << id;
}

}  // namespace
}  // namespace tessark
