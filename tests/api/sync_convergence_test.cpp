// Devices that change objects, relations and chunks at random and exchange
// deltas in any order (dropped, repeated, delayed, through text and files,
// reopened in between) end up holding the same things, and exactly what the
// conflict rule says survives.
//
// Short in CI. A long run by hand (seed, operations, devices from the
// environment):
//   TESSARK_SIM_SEED=7 TESSARK_SIM_OPS=20000 TESSARK_SIM_DEVICES=5
//     build/release/tests/api_tests --gtest_filter='Topologies/SyncConvergence*'

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/api_fixture.h"
#include "api/database.h"
#include "objects/json.h"
#include "sync/sync_delta.h"
#include "tessark.h"

namespace tessark::testing {
namespace {

using tessark::json;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Drives several databases through random local changes and lossy delta exchanges, then compares
// each one with a model of which changes should win. Every local change is exported at once from
// the device that made it and offered to the model, while exchanged deltas go only to the devices,
// so a wrong merge cannot leak into the expected result. After the random steps, the simulation
// settles, the model and the devices are reduced to the same plain form, and the two are compared.
// One seeded generator decides everything, so the order of its draws is part of a run. Two fixed
// scenarios through the C calls cover id clashes and relaying without randomness.
uint64_t envOr(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// What the rule compares: the version, then (for equal versions) a removal
// over a copy, then for objects the data and type bytes.
struct Copy {
  SyncVersion version;
  bool removed = false;
  std::string data;  // objects: data; chunks: "doc/page/text"
  std::string type;

  // A strict order: two identical copies beat each other in neither direction, so offering the
  // same change twice alters nothing. With equal versions a removal wins over a live copy, and
  // only when both flags agree do the bytes decide, the greater string winning.
  bool beats(const Copy& other) const {
    if (!(version == other.version)) return other.version < version;
    if (removed != other.removed) return removed;
    if (data != other.data) return data > other.data;
    return type > other.type;
  }
};

using EdgeKey = std::tuple<std::string, uint64_t, uint64_t>;

// The winners of every change any device made, keyed as the devices know
// them: what the rule says every device must end up with.
struct Model {
  std::map<uint64_t, Copy> objects;
  std::map<EdgeKey, Copy> edges;
  std::map<uint64_t, Copy> chunks;  // by content key

  // Keeps the better of the stored and the offered copy. As the choice rests on beats alone and
  // not on arrival, the model ends the same in whatever order changes are offered.
  template <typename Key>
  static void offer(std::map<Key, Copy>& into, const Key& key, const Copy& copy) {
    const auto it = into.find(key);
    if (it == into.end() || copy.beats(it->second)) into[key] = copy;
  }
};

// Both sides of the comparison build their chunk strings here, so the form can change only in this
// one place. Document 2, page 1 and text "abc" give "2/1/abc".
std::string chunkContent(uint64_t doc, uint64_t page, const std::string& text) {
  return std::to_string(doc) + "/" + std::to_string(page) + "/" + text;
}

// Adds every element of a delta to the model, and returns the keys it held.
struct DeltaKeys {
  std::set<uint64_t> objects;
  std::set<EdgeKey> edges;
  std::set<uint64_t> chunks;
};

// The returned keys name everything the delta carried, including elements that lost against a copy
// already in the model. The caller can thus tell "was not stamped" apart from "was stamped but
// lost".
DeltaKeys offerDelta(const std::string& text, Model& model) {
  const json root = json::parse(text);
  DeltaKeys keys;
  for (const json& r : root["records"].elements()) {
    // The inner braces fill the version, clock first and origin second. Objects carry their clock
    // as sync_vector_clock, while the other lists call it clock.
    Copy copy{{r["sync_vector_clock"].asUnsigned(), r["origin"].asUnsigned()},
              r["is_deleted"].asBool(),
              r["data"].asString(),
              r["type_name"].asString()};
    Model::offer(model.objects, r["id"].asUnsigned(), copy);
    keys.objects.insert(r["id"].asUnsigned());
  }
  // Live edges and removed ones share a shape, so one loop reads both and the list's name sets the
  // removed flag. Both land under the same key, which lets a removal compete with an addition.
  for (const char* list : {"edges", "edge_removals"}) {
    for (const json& e : root[list].elements()) {
      const EdgeKey key{e["relation_name"].asString(), e["from_id"].asUnsigned(),
                        e["to_id"].asUnsigned()};
      Copy copy{{e["clock"].asUnsigned(), e["origin"].asUnsigned()},
                std::string(list) == "edge_removals",
                "",
                ""};
      Model::offer(model.edges, key, copy);
      keys.edges.insert(key);
    }
  }
  for (const json& c : root["chunks"].elements()) {
    const std::string body = c["text"].asString();
    // A live chunk is keyed here from its document, page and text bytes, whereas a removal below
    // brings its key ready made. The two must agree, or a removal would never meet the chunk it
    // removes.
    const uint64_t key =
        chunkKey(static_cast<uint32_t>(c["doc_id"].asUnsigned()),
                 static_cast<uint32_t>(c["page_number"].asUnsigned()), body.data(), body.size());
    Copy copy{{c["clock"].asUnsigned(), c["origin"].asUnsigned()},
              false,
              chunkContent(c["doc_id"].asUnsigned(), c["page_number"].asUnsigned(), body),
              ""};
    Model::offer(model.chunks, key, copy);
    keys.chunks.insert(key);
  }
  for (const json& c : root["chunk_removals"].elements()) {
    // A removal carries no text, so data stays empty; that does no harm, because expected skips
    // removed copies before it reads their data.
    Copy copy{{c["clock"].asUnsigned(), c["origin"].asUnsigned()}, true, "", ""};
    Model::offer(model.chunks, c["key"].asUnsigned(), copy);
    keys.chunks.insert(c["key"].asUnsigned());
  }
  return keys;
}

// What one device holds, in the terms the rule speaks of.
struct Holdings {
  // The string is the type name, a colon and the data, as in note:{"v":17}. Simulation::read and
  // expected must build it alike, or equal objects would compare as different.
  std::map<uint64_t, std::string> objects;  // live: id -> type + data
  std::set<EdgeKey> edges;
  // Being a set, it hides how many copies of one content a device stores: two rows with the same
  // document, page and text count as one.
  std::set<std::string> chunks;  // distinct contents

  bool operator==(const Holdings& o) const {
    return objects == o.objects && edges == o.edges && chunks == o.chunks;
  }
};

// Removed copies stay in the model, where they must go on beating older live ones, and are left
// out only here.
Holdings expected(const Model& model) {
  Holdings out;
  for (const auto& [id, copy] : model.objects) {
    if (!copy.removed) out.objects[id] = copy.type + ":" + copy.data;
  }
  for (const auto& [key, copy] : model.edges) {
    if (!copy.removed) out.edges.insert(key);
  }
  for (const auto& [key, copy] : model.chunks) {
    if (!copy.removed) out.chunks.insert(copy.data);
  }
  return out;
}

std::string describe(const Holdings& h) {
  return std::to_string(h.objects.size()) + " objects, " + std::to_string(h.edges.size()) +
         " edges, " + std::to_string(h.chunks.size()) + " chunks";
}

// Names what one holding has that the other lacks, a few of each.
std::string difference(const Holdings& got, const Holdings& want) {
  std::string out;
  // One running count serves all the loops, and each limit is a total so far. It grows only where
  // a difference is found, since the test before it short-circuits. After two differing objects,
  // for example, up to eight extra ones are still named, as the next limit is 10.
  int shown = 0;
  for (const auto& [id, v] : want.objects) {
    const auto it = got.objects.find(id);
    if (it == got.objects.end() || it->second != v) {
      if (shown++ < 5) out += " object " + std::to_string(id) + " want " + v;
    }
  }
  for (const auto& [id, v] : got.objects) {
    if (want.objects.count(id) == 0 && shown++ < 10) out += " extra object " + std::to_string(id);
  }
  for (const auto& e : want.edges) {
    if (got.edges.count(e) == 0 && shown++ < 15) out += " missing edge " + std::get<0>(e);
  }
  for (const auto& e : got.edges) {
    if (want.edges.count(e) == 0 && shown++ < 20) out += " extra edge " + std::get<0>(e);
  }
  for (const auto& c : want.chunks) {
    if (got.chunks.count(c) == 0 && shown++ < 25) out += " missing chunk " + c;
  }
  for (const auto& c : got.chunks) {
    if (want.chunks.count(c) == 0 && shown++ < 30) out += " extra chunk " + c;
  }
  return out;
}

// The pool is small on purpose of collisions: with three documents and two pages there are 12 * 3
// * 2 = 72 possible chunks, so devices often insert and remove the same content independently.
const char* const kTexts[] = {
    "The tide at Varrow turns twice a day.",
    "Harbour lights are lit at dusk.",
    "Ferries leave from the north quay.",
    "Storm warnings close the pier.",
    "The lighthouse keeper logs every ship.",
    "Fishing boats return before noon.",
    "Salt marsh birds nest in spring.",
    "The old mill grinds barley.",
    "Market day is every Thursday.",
    "Fog lies over the estuary at dawn.",
    "Seals rest on the sandbank at low water.",
    "The bridge opens for tall masts.",
};

// Owns the open databases until it is destroyed, so holdings and want have to be taken before
// that. They are meant to be compared only after run has settled the devices.
class Simulation {
 public:
  struct Options {
    uint64_t seed;
    int devices;
    int ops;
    bool relay;  // every exchange goes through device 0
  };

  Simulation(const std::string& root, const Options& options)
      : root_(root), options_(options), rng_(options.seed) {
    for (int i = 0; i < options.devices; ++i) {
      devices_.emplace_back();
      Device& d = devices_.back();
      d.name = "device-" + std::to_string(i);
      d.dir = root + "/" + d.name;
      std::filesystem::create_directories(d.dir);
      // Both formats take part: the odd devices keep the classic files.
      d.format = i % 2 == 0 ? TSRK_FORMAT_MAPPED : TSRK_FORMAT_CLASSIC;
      openDevice(d);
      // Drawn from the seed, so that a run repeats: ids and ties follow them.
      d.db->sync_state->setDevice(rng_() | 1);
    }
  }

  ~Simulation() {
    for (Device& d : devices_) closeDevice(d);
  }

  void run() {
    for (int op = 0; op < options_.ops; ++op) {
      step();
      // An ASSERT inside a helper leaves only that helper. Without this check, a failed reopen
      // would let the next step work on a device whose db or sync is null.
      if (::testing::Test::HasFatalFailure()) return;
    }
    settle();
  }

  Holdings holdings(int i) const { return read(devices_[static_cast<std::size_t>(i)]); }
  Holdings want() const { return expected(model_); }
  int devices() const { return static_cast<int>(devices_.size()); }
  const std::map<std::string, int>& counts() const { return counts_; }

 private:
  struct Device {
    std::string name;
    std::string dir;
    int32_t format = TSRK_FORMAT_MAPPED;
    tsrk_db* db = nullptr;
    tsrk_sync* sync = nullptr;
    // Kept at the sender and indexed by the receiver. A peer not seen yet reads as 0, which
    // exports everything. It lives outside the database, so it survives a reopen.
    std::map<int, uint64_t> received;  // per peer: to_clock of the last delta it took
  };
  struct InFlight {
    int from;
    int to;
    std::string text;
    // Travels with the text so that the sender's mark can move when the delta lands, not when it
    // is exported.
    uint64_t to_clock;
  };

  // Returns void because the ASSERT macros need it. It serves both the first opening and a reopen
  // on the same directory, so it must not reset the name, the format or the marks.
  void openDevice(Device& d) {
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = d.dir.c_str();
    config.enable_kg = 0;
    const tsrk_open_options options{sizeof(tsrk_open_options), d.format};
    d.db = tsrk_open_ex(&config, &options);
    ASSERT_NE(d.db, nullptr);
    d.sync = tsrk_sync_create(d.db, d.name.c_str());
    ASSERT_NE(d.sync, nullptr);
  }

  // The sync handle was created on the database and so goes first. Clearing both pointers makes a
  // second call harmless, which the destructor relies on after a reopen that failed halfway.
  void closeDevice(Device& d) {
    if (d.sync != nullptr) tsrk_sync_destroy(d.sync);
    if (d.db != nullptr) tsrk_close(d.db);
    d.sync = nullptr;
    d.db = nullptr;
  }

  // The bounds are inclusive, hence n - 1; n must be at least 1, so callers rule out empty lists
  // first. The standard leaves the distribution's algorithm open, so a seed repeats a run only
  // with the same standard library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  static Holdings read(const Device& d) {
    Holdings h;
    d.db->object_store->forEach([&](const ObjectRecord& r) {
      if (r.is_deleted) return;
      // The name and data sit in fixed arrays that may be filled to the last byte, so strnlen
      // bounds the read where a plain string constructor could run past the end.
      h.objects[r.id] = std::string(r.type_name, strnlen(r.type_name, sizeof r.type_name)) + ":" +
                        std::string(r.data, strnlen(r.data, sizeof r.data));
    });
    d.db->relation_index->forEachEdge([&](const RelationEdge& e) {
      h.edges.emplace(std::string(e.relation_name, strnlen(e.relation_name, 64)), e.from_id,
                      e.to_id);
    });
    d.db->chunk_store->forEach([&](const ChunkNode& c) {
      h.chunks.insert(chunkContent(c.doc_id, c.page_number,
                                   std::string(c.text, strnlen(c.text, sizeof c.text))));
    });
    return h;
  }

  std::string exportSince(Device& d, uint64_t since) {
    // 4 MiB, which a whole delta has to fit into. The vector starts zeroed, so the text returned
    // ends at the first zero byte.
    std::vector<char> buffer(1 << 22);
    EXPECT_EQ(
        tsrk_sync_export_delta(d.sync, since, buffer.data(), static_cast<int32_t>(buffer.size())),
        TSRK_OK);
    return buffer.data();
  }

  // Runs one change on device d and takes its versions into the model,
  // checking that the change was stamped by itself (the keys it must carry).
  template <typename Change>
  void local(Device& d, const char* what, Change&& change, const DeltaKeys& must) {
    // Has to be read before the change runs, so that the export below starts just ahead of it and
    // carries what the change stamped. The version then comes from the device itself, and the
    // model needs no clock of its own.
    const uint64_t before = tsrk_sync_current_clock(d.sync);
    // A refused change is neither counted nor offered to the model, so a step may end without
    // effect.
    if (!change()) return;
    ++counts_[what];
    const DeltaKeys got = offerDelta(exportSince(d, before), model_);
    for (const uint64_t id : must.objects) {
      EXPECT_EQ(got.objects.count(id), 1u) << what << " of object " << id << " was not stamped";
    }
    for (const auto& e : must.edges) {
      EXPECT_EQ(got.edges.count(e), 1u) << what << " of an edge was not stamped";
    }
    for (const uint64_t key : must.chunks) {
      EXPECT_EQ(got.chunks.count(key), 1u) << what << " of a chunk was not stamped";
    }
  }

  std::vector<uint64_t> liveObjects(const Device& d) const {
    std::vector<uint64_t> ids;
    d.db->object_store->forEach([&](const ObjectRecord& r) {
      if (!r.is_deleted) ids.push_back(r.id);
    });
    // Callers pick by index. Sorting makes that choice depend on the ids held and not on the order
    // in which the store hands them out.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // About 70 percent of the draws reuse a live object if there is one. The rest fall in 1 to 12, a
  // range narrow enough for devices to collide on an id; such an id may name nothing on this
  // device.
  uint64_t someObjectId(const Device& d) {
    const std::vector<uint64_t> live = liveObjects(d);
    if (!live.empty() && chance(0.7)) return live[static_cast<std::size_t>(pick(live.size()))];
    return static_cast<uint64_t>(1 + pick(12));  // explicit ids every device may use
  }

  void step() {
    Device& d = devices_[static_cast<std::size_t>(pick(devices()))];
    // The branches split 0 to 99 into shares: 14 percent automatic puts, 12 explicit puts, 8
    // object removals, 14 relations added, 10 removed, 14 chunks inserted, 8 removed, 17
    // exchanges, 2 late deliveries and 1 reopen. Moving one limit changes the share on both sides
    // of it.
    const int kind = pick(100);
    if (kind < 14) {
      const std::string text =
          R"({"by":")" + d.name + R"(","v":)" + std::to_string(pick(1000)) + "}";
      uint64_t id = 0;
      local(d, "put (automatic id)",
            [&] { return tsrk_object_put(d.db, "note", text.c_str(), &id) == TSRK_OK; }, {});
      // The id is only known afterwards: check its stamp separately.
      EXPECT_EQ(model_.objects.count(id), 1u) << "automatic put not stamped";
    } else if (kind < 26) {
      const uint64_t id = someObjectId(d);
      // The id inside the JSON is what makes the put explicit. For id 5, value 17 and device-1 the
      // text is {"id":5,"v":17,"by":"device-1"}; naming the device makes writes from different
      // devices differ in their bytes.
      const std::string text = R"({"id":)" + std::to_string(id) + R"(,"v":)" +
                               std::to_string(pick(1000)) + R"(,"by":")" + d.name + R"("})";
      local(
          d, "put (explicit id)",
          [&] {
            // The type is drawn while the change runs, so one id can be a note on one device and a
            // task on another, which exercises the type as well as the data.
            return tsrk_object_put(d.db, chance(0.5) ? "note" : "task", text.c_str(), nullptr) ==
                   TSRK_OK;
          },
          DeltaKeys{{id}, {}, {}});
    } else if (kind < 34) {
      const std::vector<uint64_t> live = liveObjects(d);
      if (live.empty()) return;
      const uint64_t id = live[static_cast<std::size_t>(pick(live.size()))];
      local(
          d, "remove object", [&] { return tsrk_object_remove(d.db, id) == TSRK_OK; },
          DeltaKeys{{id}, {}, {}});
    } else if (kind < 48) {
      const std::string name = chance(0.5) ? "r" : "s";
      const uint64_t from = someObjectId(d);
      const uint64_t to = someObjectId(d);
      const EdgeKey key{name, from, to};
      // Looked up before the call, because afterwards the edge is there either way. Adding an edge
      // that already exists need not produce a new stamp, so none is demanded then; if one does
      // appear, local still offers it to the model.
      const bool present = read(d).edges.count(key) != 0;
      local(
          d, "add relation",
          [&] { return tsrk_relation_add(d.db, name.c_str(), from, to) == TSRK_OK; },
          present ? DeltaKeys{} : DeltaKeys{{}, {key}, {}});
    } else if (kind < 58) {
      const Holdings h = read(d);
      if (h.edges.empty()) return;
      auto it = h.edges.begin();
      // The set is ordered by key, so the same draw over the same edges finds the same one in a
      // repeated run.
      std::advance(it, pick(static_cast<int>(h.edges.size())));
      const EdgeKey key = *it;
      local(
          d, "remove relation",
          [&] {
            return tsrk_relation_remove(d.db, std::get<0>(key).c_str(), std::get<1>(key),
                                        std::get<2>(key)) == TSRK_OK;
          },
          DeltaKeys{{}, {key}, {}});
    } else if (kind < 72) {
      const std::string text = kTexts[pick(static_cast<int>(std::size(kTexts)))];
      const auto doc = static_cast<uint32_t>(1 + pick(3));
      const auto page = static_cast<uint32_t>(1 + pick(2));
      const uint64_t key = chunkKey(doc, page, text.data(), text.size());
      const bool present = read(d).chunks.count(chunkContent(doc, page, text)) != 0;
      std::vector<float> embedding(384, 0.0f);
      // A vector with a single 1 is of unit length, and its position follows from the content key,
      // so equal content gets an equal embedding on every device. Key 1000, for instance, sets
      // position 1000 % 384 = 232.
      embedding[key % 384] = 1.0f;
      local(
          d, "insert chunk",
          [&] {
            return tsrk_insert_chunk(d.db, text.c_str(), embedding.data(), doc, page, nullptr) ==
                   TSRK_OK;
          },
          present ? DeltaKeys{} : DeltaKeys{{}, {}, {key}});
    } else if (kind < 80) {
      std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (id, key)
      // Counts the rows per content key, since a device can hold the same content under several
      // chunk ids.
      std::map<uint64_t, int> copies;
      d.db->chunk_store->forEach([&](const ChunkNode& c) {
        chunks.emplace_back(c.id, chunkKey(c));
        ++copies[chunkKey(c)];
      });
      if (chunks.empty()) return;
      const auto [id, key] =
          chunks[static_cast<std::size_t>(pick(static_cast<int>(chunks.size())))];
      // Only removing the last copy makes the content disappear, so only then must a removal be
      // stamped; with two copies, taking one away demands nothing. The id is captured by an
      // explicit copy because C++17 does not let a lambda capture a structured binding by name.
      local(
          d, "remove chunk", [&, id = id] { return tsrk_remove_chunk(d.db, id) == TSRK_OK; },
          copies[key] == 1 ? DeltaKeys{{}, {}, {key}} : DeltaKeys{});
    } else if (kind < 97) {
      exchange();
    } else if (kind < 99) {
      deliverSomeInFlight();
    } else {
      // The marks in received stay as they are, so the clock that comes back from the files has to
      // fit them. The constructor's setDevice is not repeated either.
      ++counts_["reopen"];
      closeDevice(d);
      openDevice(d);
    }
  }

  // A pair that may exchange: any two devices, or one of them the relay.
  std::pair<int, int> pair() {
    const int n = devices();
    if (options_.relay) {
      // Gives 1 to n - 1, never the relay itself. As in the other branch, there must be at least
      // two devices, or pick would get 0.
      const int other = 1 + pick(n - 1);
      return chance(0.5) ? std::make_pair(0, other) : std::make_pair(other, 0);
    }
    const int from = pick(n);
    // Draws among the n - 1 others and steps over the sender, so each peer is equally likely and a
    // device never sends to itself. With n = 3 and from = 1, a draw of 0 stays 0 and a draw of 1
    // becomes 2.
    int to = pick(n - 1);
    if (to >= from) ++to;
    return {from, to};
  }

  // Exports from one device and decides the delta's fate. Of 1000 exchanges about 100 are dropped,
  // 135 held back (15 percent of the remaining 900) and 765 delivered, of which about 76 arrive
  // twice.
  void exchange() {
    const auto [from, to] = pair();
    Device& sender = devices_[static_cast<std::size_t>(from)];
    // Sometimes a peer is sent everything again, as after a lost mark.
    const uint64_t since = chance(0.05) ? 0 : sender.received[to];
    std::string text;
    if (chance(0.3)) {
      const std::string file = root_ + "/delta-" + std::to_string(counts_["exchange"]) + ".json";
      EXPECT_EQ(tsrk_sync_export_to_file(sender.sync, file.c_str(), since), TSRK_OK);
      text = readFile(file);
      std::filesystem::remove(file);
    } else {
      text = exportSince(sender, since);
    }
    ++counts_["exchange"];
    const uint64_t to_clock = json::parse(text)["to_clock"].asUnsigned();
    // Leaves before deliver, so the sender's mark stays put and its next export to this peer
    // covers the lost changes again.
    if (chance(0.1)) {
      ++counts_["dropped"];
      return;
    }
    if (chance(0.15)) {
      // The mark does not move yet here either. Later exchanges may carry the same changes first,
      // so this delta can arrive out of date, as intended.
      in_flight_.push_back(InFlight{from, to, text, to_clock});
      return;
    }
    deliver(InFlight{from, to, text, to_clock});
    if (chance(0.1)) {
      ++counts_["repeated"];
      deliver(InFlight{from, to, text, to_clock});
    }
  }

  void deliverSomeInFlight() {
    if (in_flight_.empty()) return;
    const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(in_flight_.size())));
    // Copied out before the erase, which shifts later elements into this place. Taking a random
    // position instead of the oldest is what puts deliveries out of order.
    const InFlight delta = in_flight_[i];
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
    ++counts_["delayed"];
    deliver(delta);
  }

  void deliver(const InFlight& delta) {
    Device& receiver = devices_[static_cast<std::size_t>(delta.to)];
    if (chance(0.3)) {
      const std::string file = root_ + "/in.json";
      writeFile(file, delta.text);
      EXPECT_EQ(tsrk_sync_import_from_file(receiver.sync, file.c_str()), TSRK_OK);
    } else {
      EXPECT_EQ(tsrk_sync_apply_delta(receiver.sync, delta.text.c_str(), nullptr, nullptr),
                TSRK_OK);
    }
    uint64_t& mark = devices_[static_cast<std::size_t>(delta.from)].received[delta.to];
    // A mark may only rise. If a delta up to 55 has landed and a delayed one up to 40 follows, it
    // stays at 55. No gap can arise, because each delta was exported from a mark the receiver had
    // already reached, or from 0.
    mark = std::max(mark, delta.to_clock);
  }

  // Everything in flight lands, then every device exchanges with its peers
  // (or the relay) without losses until nothing moves.
  void settle() {
    while (!in_flight_.empty()) deliverSomeInFlight();
    const int n = devices();
    // Through a relay, the first round brings everything to device 0 and the second hands it out
    // to the others, so four rounds leave room to spare. With direct pairs, one round already
    // reaches everyone. Deltas go straight to deliver, past the random losses in exchange.
    for (int round = 0; round < 4; ++round) {
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          if (a == b || (options_.relay && a != 0 && b != 0)) continue;
          Device& sender = devices_[static_cast<std::size_t>(a)];
          const std::string text = exportSince(sender, sender.received[b]);
          deliver(InFlight{a, b, text, json::parse(text)["to_clock"].asUnsigned()});
        }
      }
    }
  }

  std::string root_;
  Options options_;
  std::mt19937_64 rng_;
  std::vector<Device> devices_;
  std::vector<InFlight> in_flight_;
  Model model_;
  // The keys are the labels given in step, exchange and deliverSomeInFlight. The convergence test
  // looks some of them up by the same spelling, so a renamed label has to change there too.
  std::map<std::string, int> counts_;
};

// Two or three devices through the C calls, the cases that lost objects
// before ids were per device and before a device relayed what it merged.
class SyncDevicesTest : public TempDirTest {
 protected:
  struct Handle {
    tsrk_db* db = nullptr;
    tsrk_sync* sync = nullptr;
  };

  void TearDown() override {
    // Keeps closing messages out of the test output. GoogleTest allows one stderr capture at a
    // time, so each capture must be ended before the next begins. The handles are closed before
    // the base class tears down.
    CaptureStderr();
    for (Handle& h : handles_) {
      tsrk_sync_destroy(h.sync);
      tsrk_close(h.db);
    }
    GetCapturedStderr();
    TempDirTest::TearDown();
  }

  // Gives each name a directory of its own and opens a database with a sync handle there. The
  // fixture keeps both handles and closes them in TearDown, so tests must not.
  Handle& device(const std::string& name) {
    dirs_.push_back(dir() + "/" + name);
    std::filesystem::create_directories(dirs_.back());
    tsrk_config config;
    tsrk_default_config(&config);
    config.data_dir = dirs_.back().c_str();
    CaptureStderr();
    handles_.push_back({tsrk_open(&config), nullptr});
    GetCapturedStderr();
    handles_.back().sync = tsrk_sync_create(handles_.back().db, name.c_str());
    return handles_.back();
  }

  static std::string exportSince(const Handle& h, uint64_t since) {
    std::vector<char> buffer(1 << 20);
    EXPECT_EQ(
        tsrk_sync_export_delta(h.sync, since, buffer.data(), static_cast<int32_t>(buffer.size())),
        TSRK_OK);
    return buffer.data();
  }

  static void apply(const Handle& h, const std::string& delta) {
    ASSERT_EQ(tsrk_sync_apply_delta(h.sync, delta.c_str(), nullptr, nullptr), TSRK_OK);
  }

  // Sorted, so that the comparison does not hang on the query's order. At most 100 notes are asked
  // for, far above what these tests create.
  static std::vector<std::string> notes(const Handle& h) {
    std::vector<char> buffer(1 << 16);
    EXPECT_EQ(tsrk_object_query(h.db, "note", nullptr, nullptr, buffer.data(),
                                static_cast<int32_t>(buffer.size()), 100),
              TSRK_OK);
    const json found = json::parse(buffer.data());
    std::vector<std::string> out;
    for (const json& o : found.elements()) out.push_back(o["t"].asString());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The text is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The
  // returned id is the one the database chose.
  static uint64_t put(const Handle& h, const std::string& t) {
    uint64_t id = 0;
    EXPECT_EQ(tsrk_object_put(h.db, "note", (R"({"t":")" + t + R"("})").c_str(), &id), TSRK_OK);
    return id;
  }

 private:
  std::vector<std::string> dirs_;
  std::deque<Handle> handles_;  // references to its elements stay valid
};

TEST_F(SyncDevicesTest, ObjectsCreatedOnTwoDevicesAreBothKept) {
  const Handle& c = device("C");
  const Handle& d = device("D");
  // Each device makes its first object before hearing of the other. Were the automatic ids equal,
  // the two notes would count as one object and one would be lost in the merge.
  EXPECT_NE(put(c, "from C"), put(d, "from D"));
  const std::string from_c = exportSince(c, 0);
  apply(d, from_c);
  // Taken after D merged C's delta, so C may be handed its own note back and must still end with
  // two.
  apply(c, exportSince(d, 0));
  const std::vector<std::string> both = {"from C", "from D"};
  EXPECT_EQ(notes(c), both);
  EXPECT_EQ(notes(d), both);
}

TEST_F(SyncDevicesTest, ADeviceRelaysWhatItMerged) {
  const Handle& a = device("A");
  const Handle& b = device("B");
  const Handle& c = device("C");
  // Five changes on B against a single one on A let B's clock run ahead, the case in which A's own
  // stamp could fall below the mark kept for C.
  for (int i = 0; i < 5; ++i) put(b, "B" + std::to_string(i));
  const std::string to_c = exportSince(b, 0);
  apply(c, to_c);
  const uint64_t mark_for_c = json::parse(to_c)["to_clock"].asUnsigned();

  put(a, "A0");
  apply(b, exportSince(a, 0));
  // What B merged from A lies after what B last sent C, whatever A's clock.
  const std::string relayed = exportSince(b, mark_for_c);
  // Exactly A0: none would mean the merged note is never passed on, and six that the mark was
  // ignored.
  EXPECT_EQ(json::parse(relayed)["records"].size(), 1u);
  apply(c, relayed);
  EXPECT_EQ(notes(c), (std::vector<std::string>{"A0", "B0", "B1", "B2", "B3", "B4"}));
}

class SyncConvergenceTest : public ApiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncConvergenceTest, EveryDeviceEndsWithWhatTheRuleKeeps) {
  const bool relay = GetParam();
  const Simulation::Options options{envOr("TESSARK_SIM_SEED", 20270103),
                                    static_cast<int>(envOr("TESSARK_SIM_DEVICES", 3)),
                                    static_cast<int>(envOr("TESSARK_SIM_OPS", 1500)), relay};
  SCOPED_TRACE("seed " + std::to_string(options.seed) + ", " + std::to_string(options.devices) +
               " devices, " + std::to_string(options.ops) + " operations");
  CaptureStderr();
  auto sim = std::make_unique<Simulation>(dir(), options);
  sim->run();
  const Holdings want = sim->want();
  std::vector<Holdings> held;
  for (int i = 0; i < sim->devices(); ++i) held.push_back(sim->holdings(i));
  const std::map<std::string, int> counts = sim->counts();
  // Destroyed while stderr is still captured, so errors logged on closing count too. Everything
  // needed afterwards was copied out above.
  sim.reset();
  const std::string log = GetCapturedStderr();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("[Tessark ERROR]")));

  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_TRUE(held[i] == want) << "device " << i << " holds " << describe(held[i])
                                 << ", the rule keeps " << describe(want) << ":"
                                 << difference(held[i], want);
  }
  std::string figures;
  for (const auto& [what, n] : counts) figures += " " + what + " " + std::to_string(n);
  std::printf("[ figures  ] %s: %s;%s\n", relay ? "relay" : "any pair", describe(want).c_str(),
              figures.c_str());
  // The run did what it is for: removals of every kind and losses happened.
  EXPECT_GT(want.objects.size(), 0u);
  // These checks need enough operations: a reopen is one step in a hundred, so the default 1500
  // gives about 15, while a run of 100 could well have none and fail here. Deltas that land only
  // in settle count as delayed too.
  for (const char* what :
       {"dropped", "delayed", "remove object", "remove relation", "remove chunk", "reopen"}) {
    EXPECT_GT(counts.count(what) ? counts.at(what) : 0, 0) << what;
  }
}

// The parameter is the relay flag: false lets any pair exchange, true sends all through device 0.
// The prefix and the names below form the test names that a filter selects by.
INSTANTIATE_TEST_SUITE_P(Topologies, SyncConvergenceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughOneRelay" : "AnyPairExchanging";
                         });

}  // namespace
}  // namespace tessark::testing
