/*
 * Checks the files of a data directory one by one and then against each other, and turns the
 * findings into a report and a JSON summary. A first pass handles each listed file on its own, a
 * mapped directory then has its chunk files opened through their loaders, and the cross checks
 * come last. Two objects run through all of it: the report, which collects counts and problem
 * lines, and Contents, which keeps the ids, places and embedding checksums the cross checks
 * compare. A problem in one file is noted and the inspection goes on with the next.
 */
#include "api/data_dir_inspector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/data_dir.h"
#include "api/database.h"
#include "index/hnsw_file_reader.h"
#include "index/hnsw_index.h"
#include "kg/classic_kg_file.h"
#include "kg/kg_file.h"
#include "kg/knowledge_graph.h"
#include "objects/json.h"
#include "objects/object_store.h"
#include "objects/relation_edge.h"
#include "objects/relation_index.h"
#include "query/keyword_index.h"
#include "storage/chunk_files.h"
#include "storage/chunk_store.h"
#include "storage/page_index.h"
#include "sync/sync_state.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/file_fault.h"
#include "util/log.h"

namespace tessark {

// Searches the listed files in order and returns null for a name the report does not list. The
// pointer refers into the files vector, so it holds only until that vector changes.
const DataDirReport::File* DataDirReport::file(const std::string& name) const {
  for (const File& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Works on its own copy, which it sorts and strips of duplicates, so callers may pass ids in any
// order and more than once. {7, 3, 7} gives "2 (3, 7)"; ten distinct ids give "10 (", the lowest
// eight and ", ...)".
std::string DataDirReport::idList(std::vector<uint64_t> ids) {
  constexpr std::size_t kIdsShown = 8;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string text = std::to_string(ids.size()) + " (";
  for (std::size_t i = 0; i < ids.size() && i < kIdsShown; ++i) {
    text += (i ? ", " : "") + std::to_string(ids[i]);
  }
  return text + (ids.size() > kIdsShown ? ", ...)" : ")");
}

namespace {

constexpr std::size_t kEmbeddingBytes = sizeof(float) * kEmbeddingDim;
// The relation that ties a document object to its passages.
constexpr const char* kSourceDocument = "sourceDocument";

struct PagePlace {
  uint32_t doc = 0;
  uint32_t page = 0;
};

struct ChunkFacts {
  PagePlace place;
  // Stands in for the vector itself, so that a large store needs four bytes per chunk here instead
  // of a whole embedding. The cross check takes two embeddings as equal when these checksums are
  // equal.
  uint32_t embedding_crc = 0;
};

// What one pass over the files leaves for the cross-file checks.
struct Contents {
  bool chunks_read = false;  // every record of chunks.bin could be read
  // The read flags tell an index that is empty from one that could not be read. They are also set
  // for a missing file, so that its chunks are then reported as absent from it.
  bool hnsw_read = false;
  bool pages_read = false;
  bool kg_read = false;
  std::unordered_map<uint64_t, ChunkFacts> chunks;
  std::unordered_map<uint64_t, uint32_t> hnsw_live;  // id -> CRC of its embedding
  std::unordered_map<uint64_t, PagePlace> pages;
  // Distinct ids, however many entities mention the same chunk.
  std::unordered_set<uint64_t> kg_chunks;
  std::unordered_set<uint64_t> objects;  // every record read, tombstones included
  std::vector<RelationEdge> edges;       // every edge read
};

// Checks of one file, each problem one line prefixed with the file's name.
class FileCheck {
 public:
  FileCheck(DataDirReport& report, DataDirReport::File& file) : report_(report), file_(file) {}

  // Adds the line and clears the intact flag together, so a file with a problem recorded here
  // cannot still be shown as intact.
  void problem(const std::string& what) {
    report_.problems.push_back(file_.name + ": " + what);
    file_.intact = false;
  }

  // The faults every reader finds alike, in verify's words; false for any
  // other kind, which the caller words.
  bool commonFault(const FileFault& fault) {
    switch (fault.kind) {
      case FileFault::Kind::kShortHeader:
        problem("shorter than its header (" + std::to_string(fault.bytes) + " bytes)");
        return true;
      case FileFault::Kind::kBadMagic:
        problem("wrong magic: not a file of this component");
        return true;
      case FileFault::Kind::kBadVersion:
        // Stored here because the header check gives up on a bad version before it reaches its own
        // assignment; the report can then still show which version was found.
        file_.version = static_cast<uint32_t>(fault.found);
        problem("version " + std::to_string(fault.found) + ", expected " +
                std::to_string(fault.expected));
        return true;
      case FileFault::Kind::kMissingCrc:
        problem("its CRC-32 is missing");
        return true;
      case FileFault::Kind::kCrcMismatch:
        file_.crc_failed = true;
        problem("CRC-32 mismatch (stored " + std::to_string(fault.found) + ", computed " +
                std::to_string(fault.expected) + "): some record bytes changed");
        return true;
      default:
        return false;
    }
  }

  // The header of a counted file, and its count against its size; false
  // (with the problem noted) when the records cannot be read at all.
  bool countedHeader(CountedFileReader& in) {
    if (in.readHeader() != HeaderResult::kOk) {
      if (!commonFault(in.headerFault())) problem("cannot be read");
      return false;
    }
    file_.version = in.version();
    file_.records = in.count();
    const FileFault size = in.sizeFault();
    // A fault object converts to true when there is a fault, so sized_ means that the size and the
    // count agree. The result is kept for countedEnd, which must know whether this problem was
    // already reported.
    sized_ = !size;
    if (!sized_) {
      problem("holds " + std::to_string(size.bytes) + " bytes, but its count of " +
              std::to_string(in.count()) + " records needs " + std::to_string(size.needed) +
              (size.kind == FileFault::Kind::kCutShort && size.record < in.count() ? " (cut short)"
                                                                                   : ""));
    }
    // A wrong size does not stop the check: the caller still reads the records that are there, and
    // finish() later decides whether they were all read.
    return true;
  }

  // What a counted file's finish() found; true when every record was read.
  // A count the size already contradicted is not reported twice.
  bool countedEnd(const FileFault& fault) {
    // The return value is about records, not health. A file cut short gives false, and the cross
    // checks that need it are skipped. A checksum mismatch is reported but gives true, since each
    // record was still read and can be compared.
    if (fault.kind == FileFault::Kind::kCutShort) return false;
    if (fault.kind == FileFault::Kind::kMissingCrc && !sized_) return true;
    commonFault(fault);
    return true;
  }

 private:
  DataDirReport& report_;
  DataDirReport::File& file_;
  bool sized_ = true;
};

// One line per kind of problem that names ids: how many, and the lowest few.
void listProblem(DataDirReport& report, const std::string& files, std::vector<uint64_t> ids,
                 const std::string& what) {
  // Callers pass their lists without testing them; an empty one adds no line. The line goes to the
  // report alone and leaves the intact flags of the files as they are, because a disagreement
  // between two files does not show which one is wrong.
  if (ids.empty()) return;
  report.problems.push_back(files + ": " + what + ": " + DataDirReport::idList(std::move(ids)));
}

bool allFinite(const float* values) {
  for (int i = 0; i < kEmbeddingDim; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Looks for the terminator within the fixed array only. Text fields read from disk have to pass
// this before they are used as C strings, or the read could run past the end of the record.
bool terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size); }

// Seal problems of a chunk store's records, each kind one line.
struct SealFindings {
  std::vector<uint64_t> bad_text, bad_embedding, bad_place, unverified;

  // The tests are independent, so one record can land in several lists. The ids are gathered over
  // the whole pass and reported at the end, which gives one line per kind instead of one per
  // record.
  void add(const ChunkNode& node) {
    const ChunkStore::SealCheck seal = ChunkStore::checkSeal(node);
    if (!seal.text_ok) bad_text.push_back(node.id);
    if (!seal.embedding_ok) bad_embedding.push_back(node.id);
    if (!seal.place_ok) bad_place.push_back(node.id);
    if (node.flags & ChunkStore::kUnverified) unverified.push_back(node.id);
  }

  void report(DataDirReport& report, DataDirReport::File& file) {
    // listProblem does not touch the file's intact flag, so it is cleared here. The lists are
    // moved out, which means a set of findings can be reported once.
    const auto sealProblem = [&](std::vector<uint64_t>& ids, const std::string& what) {
      if (ids.empty()) return;
      listProblem(report, file.name, std::move(ids), what);
      file.intact = false;
    };
    sealProblem(bad_text, "chunks whose text fails its seal (the text is damaged)");
    sealProblem(bad_embedding, "chunks whose embedding fails its seal");
    sealProblem(bad_place, "chunks whose id, document, page or time fails its seal");
    sealProblem(unverified,
                "chunks a repair kept although nothing could prove them intact (check their "
                "text and insert them again)");
  }
};

void checkChunks(const std::string& path, FileCheck& check, DataDirReport::File& file,
                 Contents& out, DataDirReport& report) {
  CountedFileReader in(path, ChunkStore::kFileFormat, sizeof(ChunkNode), true);
  if (!check.countedHeader(in)) return;
  ChunkNode node;
  std::set<std::pair<uint32_t, uint32_t>> pages;
  std::set<uint32_t> documents;
  SealFindings seals;
  // One record is in memory at a time; what outlives the loop is its facts, its document and page,
  // and the ids of failed seals. The counter gives a record with id 0 a position to be named by,
  // as its id would not tell it apart.
  for (uint64_t read = 0; in.read(&node, 1) == 1; ++read) {
    seals.add(node);
    if (node.id == 0) check.problem("record " + std::to_string(read) + " has id 0");
    if (!terminated(node.text, sizeof node.text)) {
      check.problem("chunk " + std::to_string(node.id) + " has an unterminated text");
    }
    if (!allFinite(node.embedding)) {
      check.problem("chunk " + std::to_string(node.id) + " has a NaN or infinite embedding");
    }
    ChunkFacts facts{{node.doc_id, node.page_number}, crc32(node.embedding, kEmbeddingBytes)};
    // emplace keeps the first record of an id, so for a duplicate the cross checks compare the
    // indexes with the first one. The chunk count below is therefore a count of distinct ids.
    if (!out.chunks.emplace(node.id, facts).second) {
      check.problem("chunk " + std::to_string(node.id) + " is stored twice");
    }
    documents.insert(node.doc_id);
    pages.emplace(node.doc_id, node.page_number);
  }
  report.chunks = out.chunks.size();
  report.documents = documents.size();
  report.pages = pages.size();
  // Has to follow the loop, because finish() judges the file after its records were consumed. When
  // the header is refused this line is not reached, the flag stays false and no cross check uses
  // the chunks.
  out.chunks_read = check.countedEnd(in.finish());
  seals.report(report, file);
}

void checkPages(const std::string& path, FileCheck& check, Contents& out, DataDirReport& report) {
  CountedFileReader in(path, PageIndex::kFileFormat, PageIndex::kEntryBytes, true);
  if (!check.countedHeader(in)) return;
  const FileFault end = PageIndex::readFile(in, [&](const PageIndex::Entry& e) {
    // The first entry of an id is the one compared with the chunk store; a second one is reported
    // and otherwise ignored, so page_entries counts distinct chunks.
    if (!out.pages.emplace(e.chunk_id, PagePlace{e.doc_id, e.page_number}).second) {
      check.problem("chunk " + std::to_string(e.chunk_id) + " is listed twice");
    }
  });
  report.page_entries = out.pages.size();
  out.pages_read = check.countedEnd(end);
}

// The vector index's fault in verify's words.
void hnswFault(const HnswFileReader& in, FileCheck& check) {
  const FileFault& f = in.fault();
  // Faults common to the file readers go first. The rest are told apart by their kind and by the
  // exact text of f.what, so these strings must stay equal to those the reader sets; a text not
  // listed here falls through to the last branch and is printed as it is.
  if (check.commonFault(f)) return;
  const HNSWIndex::FileParameters& p = in.parameters();
  const std::string node = "node " + std::to_string(f.record);
  const std::string what = f.what != nullptr ? f.what : "";
  if (f.kind == FileFault::Kind::kTrailingBytes) {
    check.problem(std::to_string(f.found) + " bytes after the last node");
  } else if (f.kind == FileFault::Kind::kCutShort && what == "the node count") {
    // This case is tested ahead of the general cut-short one below, which names a node: here the
    // size already rules out the count, and there is no particular node to point to.
    check.problem("holds " + std::to_string(f.bytes) + " bytes, too few for its count of " +
                  std::to_string(p.count) + " nodes (at least " + std::to_string(f.needed) + ")");
  } else if (f.kind == FileFault::Kind::kCutShort) {
    check.problem("cut short in " + node + " of " + std::to_string(p.count));
  } else if (what == "parameters out of range") {
    check.problem("parameters out of range (M " + std::to_string(p.m) + ", max M0 " +
                  std::to_string(p.max_m0) + ", ef_construction " +
                  std::to_string(p.ef_construction) + ")");
  } else if (what == "entry point or max level out of range") {
    check.problem("entry point " + std::to_string(p.entry_point) + " or max level " +
                  std::to_string(p.max_level) + " does not fit " + std::to_string(p.count) +
                  " nodes");
  } else if (what == "level out of range") {
    // The value is printed as signed because a damaged level can be negative: with all 64 bits set
    // it reads as -1 and not as a number of twenty digits.
    check.problem(node + " has level " + std::to_string(static_cast<int64_t>(f.found)));
  } else if (what == "neighbour count above its layer's budget") {
    check.problem(node + " lists " + std::to_string(f.found) + " neighbours on layer " +
                  std::to_string(f.layer) + ", above " + std::to_string(f.expected));
  } else if (what == "neighbour out of range") {
    check.problem(node + " has neighbour " + std::to_string(f.found) + " on layer " +
                  std::to_string(f.layer) + ", not below the node count " +
                  std::to_string(p.count));
  } else if (what == "entry level") {
    check.problem("max level " + std::to_string(p.max_level) + " is not the entry node's level " +
                  std::to_string(static_cast<int64_t>(f.found)));
  } else {
    check.problem(what.empty() ? "cannot be read" : what);
  }
}

void checkHnsw(const std::string& path, FileCheck& check, DataDirReport::File& file, Contents& out,
               DataDirReport& report) {
  HnswFileReader in(path);
  const bool header = in.readHeader();
  // Version and parameters are copied before the header result is tested, so the report shows what
  // the reader holds even when it refuses the header.
  file.version = in.version();
  const HNSWIndex::FileParameters& p = in.parameters();
  file.records = p.count;
  report.hnsw_m = p.m;
  report.hnsw_max_m0 = p.max_m0;
  report.hnsw_ef_construction = p.ef_construction;
  report.hnsw_max_level = p.max_level;
  if (!header) return hnswFault(in, check);
  std::vector<float> row(kEmbeddingDim);
  // Sized from the file's own max M0, so it must come after the header test. The row and the lists
  // are allocated outside the loop and reused for each node.
  std::vector<uint32_t> list0(static_cast<std::size_t>(p.max_m0) + 1);
  std::vector<uint32_t> upper, rooms;
  HnswFileReader::Node node;
  // Stays -1 when no node has the entry point's index, as in an index without nodes; finish() gets
  // it to compare with the maximum level in the header.
  int32_t entry_level = -1;
  for (uint32_t i = 0; i < p.count; ++i) {
    // Leaving here keeps hnsw_read false, so the live ids gathered up to this node are not used by
    // the cross checks.
    if (!in.readNode(i, node, row.data(), list0.data(), upper, rooms)) return hnswFault(in, check);
    if (i == p.entry_point) entry_level = node.level;
    const auto level = static_cast<std::size_t>(node.level);
    // The list grows to the highest level met: a node on level 3 when one entry exists makes it
    // four long, with zeros between. Deleted nodes are counted too, as they still take up a slot
    // in the graph.
    if (report.hnsw_nodes_per_level.size() <= level) {
      report.hnsw_nodes_per_level.resize(level + 1);
    }
    ++report.hnsw_nodes_per_level[level];
    if (node.deleted) continue;
    if (!allFinite(row.data())) {
      check.problem("node " + std::to_string(i) + " has a NaN or infinite embedding");
    }
    // A later live record for the same id is its update; the loader keeps it.
    out.hnsw_live[node.id] = crc32(row.data(), kEmbeddingBytes);
  }
  if (!in.finish(entry_level)) return hnswFault(in, check);
  report.hnsw_live = out.hnsw_live.size();
  // Every slot that is not the current one of its id counts as deleted, including those replaced
  // by an update. Ten nodes with two marked deleted and one id live twice give seven live and
  // three deleted.
  report.hnsw_deleted = p.count - out.hnsw_live.size();
  out.hnsw_read = true;
}

void checkKnowledgeGraph(const std::string& path, FileCheck& check, DataDirReport::File& file,
                         Contents& out, DataDirReport& report) {
  ClassicKgFile::Visitor visit;
  visit.entity = [&](std::string&, std::vector<uint64_t>& chunks) {
    out.kg_chunks.insert(chunks.begin(), chunks.end());
    // Counts mentions, not chunks: a chunk named by two entities adds two here and one id to
    // kg_chunks.
    report.entity_mentions += chunks.size();
  };
  // The relations have to be walked to reach the end of the file and be counted, but no check here
  // needs their contents.
  visit.relation = [](std::string&, std::vector<std::string>&) {};
  ClassicKgFile::Summary summary;
  const FileFault fault = ClassicKgFile::read(path, visit, summary);
  file.version = summary.version;
  file.records = summary.entities;
  // Extra bytes are a problem, yet the graph before them was read whole, so control goes on to
  // fill in the counts and set kg_read. The other faults return early, and the chunk ids collected
  // until then stay unused.
  if (fault.kind == FileFault::Kind::kTrailingBytes) {
    check.problem(std::to_string(fault.found) + " bytes after the last relation");
  } else if (fault.kind == FileFault::Kind::kCutShort) {
    return check.problem(std::string("cut short in ") + fault.what);
  } else if (fault) {
    if (!check.commonFault(fault)) check.problem("cannot be read");
    return;
  }
  report.entities = summary.entities;
  report.related_entities = summary.relations;
  out.kg_read = true;
}

void checkObjects(const std::string& path, FileCheck& check, Contents& out, DataDirReport& report) {
  CountedFileReader in(path, ObjectStore::kFileFormat, sizeof(ObjectRecord), true);
  if (!check.countedHeader(in)) return;
  std::unordered_set<uint64_t> ids;
  const FileFault end = ObjectStore::readFile(in, [&](const ObjectRecord& record) {
    // Recorded before the text checks: an object with a damaged text still exists, and relations
    // pointing to it should not be reported as dangling.
    out.objects.insert(record.id);
    const std::string id = std::to_string(record.id);
    if (!terminated(record.type_name, sizeof record.type_name) ||
        !terminated(record.data, sizeof record.data)) {
      check.problem("object " + id + " has an unterminated type or text");
      return;
    }
    // A separate set is needed to notice duplicates, because out.objects already holds this id
    // from the insert above. Past this point type_name is known to be terminated and can serve as
    // a map key.
    if (!ids.insert(record.id).second) check.problem("object " + id + " is stored twice");
    if (record.is_deleted != 0) {
      ++report.object_tombstones;
    } else {
      ++report.objects_by_type[record.type_name];
    }
  });
  check.countedEnd(end);
}

void checkRelations(const std::string& path, FileCheck& check, Contents& out,
                    DataDirReport& report) {
  CountedFileReader in(path, RelationIndex::kFileFormat, sizeof(RelationEdge), false);
  if (!check.countedHeader(in)) return;
  uint64_t i = 0;
  const FileFault end = RelationIndex::readFile(in, [&](const RelationEdge& edge) {
    // Advanced before the early return, so the number in a message is the edge's position in the
    // file even after edges with damaged names were skipped.
    const uint64_t at = i++;
    if (!terminated(edge.relation_name, sizeof edge.relation_name)) {
      check.problem("edge " + std::to_string(at) + " has an unterminated name");
      return;
    }
    ++report.relations_by_name[edge.relation_name];
    // Only edges with a terminated name are kept; the cross check relies on that when it compares
    // the name with strcmp.
    out.edges.push_back(edge);
  });
  // The result is not needed: edges are judged one at a time, so those read from a cut file are
  // still worth checking.
  check.countedEnd(end);
}

// Through the reader the first sync call uses, its payload CRC included.
void checkSyncState(const std::string& path, FileCheck& check, DataDirReport::File& file) {
  SyncStateContents contents;
  std::string reason;
  // The reader words its own refusal, and version and record count then stay at their defaults. On
  // success the count is the sum of the object, edge and chunk entries.
  if (!SyncState::readFile(path, true, contents, reason)) return check.problem(reason);
  file.version = SyncState::kVersion;
  file.records = contents.objects.size() + contents.edges.size() + contents.chunks.size();
}

// The names cross-file problems go under: the chunk store's, the vector
// index's and the page index's files.
struct FileNames {
  // The defaults are the classic format's names; for a mapped directory inspect passes the files
  // that play the same parts.
  std::string chunks = "chunks.bin";
  std::string vectors = "hnsw.bin";
  std::string pages = "page.bin";
  std::string graph = "kg.bin";
};

// The chunk store's ids against an index's entries (id -> what it holds of
// the chunk): every chunk has an entry that `agrees`, and no entry lacks its
// chunk. `what` names the three findings.
template <typename Entries, typename Agrees>
void crossCheckIds(const Contents& c, const Entries& entries, Agrees&& agrees,
                   DataDirReport& report, const std::string& files, const char* const (&what)[3]) {
  // Two passes are needed, as neither side can show what it lacks itself. With chunks 1, 2 and 3
  // and entries 2, 3 and 4, of which 3 does not agree, chunk 1 is missing, 3 differs and 4 is
  // extra.
  std::vector<uint64_t> missing, differing, extra;
  for (const auto& [id, facts] : c.chunks) {
    const auto it = entries.find(id);
    if (it == entries.end()) {
      missing.push_back(id);
    } else if (!agrees(it->second, facts)) {
      differing.push_back(id);
    }
  }
  for (const auto& entry : entries) {
    if (c.chunks.count(entry.first) == 0) extra.push_back(entry.first);
  }
  listProblem(report, files, missing, what[0]);
  listProblem(report, files, differing, what[1]);
  listProblem(report, files, extra, what[2]);
}

// Every chunk has a vector index node with the same embedding.
void crossCheckVectors(const Contents& c, DataDirReport& report, const std::string& files) {
  static const char* const kWhat[3] = {"chunks not in the vector index",
                                       "chunks with another embedding in the vector index",
                                       "vector index nodes for chunks the chunk store lacks"};
  crossCheckIds(
      c, c.hnsw_live,
      [](uint32_t crc, const ChunkFacts& facts) { return crc == facts.embedding_crc; }, report,
      files, kWhat);
}

// The same for the page index, each chunk on its own document and page.
void crossCheckPages(const Contents& c, DataDirReport& report, const std::string& files) {
  static const char* const kWhat[3] = {"chunks not in the page index",
                                       "chunks on another document or page in the page index",
                                       "page entries for chunks the chunk store lacks"};
  crossCheckIds(
      c, c.pages,
      [](const PagePlace& place, const ChunkFacts& facts) {
        return place.doc == facts.place.doc && place.page == facts.place.page;
      },
      report, files, kWhat);
}

// Edges join objects to objects or to chunks. An end that is neither is
// what a lost or cut object file leaves behind; tombstones count as
// objects, since a removal drops its edges here and a peer's may still
// arrive. A "sourceDocument" edge runs from a document object to one of
// its passages (either way round is accepted when the object is there):
// a passage whose document has no record at all lost it.
void crossCheckEdges(const Contents& c, DataDirReport& report, const FileNames& f) {
  const auto isObject = [&](uint64_t id) { return c.objects.count(id) != 0; };
  const auto isChunk = [&](uint64_t id) { return c.chunks.count(id) != 0; };
  // An id can be added once per edge that names it; idList removes the repeats when the line is
  // built.
  std::vector<uint64_t> dangling;
  std::unordered_map<uint64_t, bool> has_document;  // chunk -> a document object exists
  for (const RelationEdge& edge : c.edges) {
    if (!isObject(edge.from_id) && !isChunk(edge.from_id)) dangling.push_back(edge.from_id);
    if (!isObject(edge.to_id) && !isChunk(edge.to_id)) dangling.push_back(edge.to_id);
    if (std::strcmp(edge.relation_name, kSourceDocument) != 0) continue;
    // The first such edge creates the entry, false if its source is no object, and a later edge
    // can turn it true but not back. A chunk with edges from a lost object 9 and an existing
    // object 12 is thus no orphan, though 9 is still listed as dangling.
    if (isChunk(edge.to_id)) has_document[edge.to_id] |= isObject(edge.from_id);
    // For the reversed direction an entry is made only when the other end is an object. Without
    // one, nothing shows that this end was meant to be the passage, and the edge alone does not
    // make it an orphan.
    if (isChunk(edge.from_id) && isObject(edge.to_id)) has_document[edge.from_id] = true;
  }
  std::vector<uint64_t> orphans;
  for (const auto& [chunk, has] : has_document) {
    if (!has) orphans.push_back(chunk);
  }
  listProblem(report, "relations.bin/objects.bin", dangling,
              "ids at the ends of relations that are neither an object nor a chunk");
  listProblem(report, f.chunks + "/objects.bin", orphans,
              "chunks whose document object (the source of their \"sourceDocument\" "
              "relation) is missing");
}

void crossCheck(const Contents& c, DataDirReport& report, const FileNames& f) {
  // Each comparison waits until both sides were read. Otherwise one unreadable index would add a
  // line calling every chunk missing from it, hiding the actual problem already noted for that
  // file.
  if (c.chunks_read && c.hnsw_read) crossCheckVectors(c, report, f.chunks + "/" + f.vectors);
  if (c.chunks_read && c.pages_read) crossCheckPages(c, report, f.chunks + "/" + f.pages);
  if (c.chunks_read && c.kg_read) {
    // Checked in one direction only: a chunk that no entity mentions is normal, while a mention of
    // an unknown chunk is not.
    std::vector<uint64_t> extra;
    for (uint64_t id : c.kg_chunks) {
      if (c.chunks.count(id) == 0) extra.push_back(id);
    }
    listProblem(report, f.chunks + "/" + f.graph, extra,
                "chunks named by the knowledge graph that the chunk store lacks");
  }
  // Needs the chunks as well, or each edge ending at a chunk would look dangling. There is no such
  // condition for the objects: if their file was lost or cut, the dangling ends are the finding.
  if (c.chunks_read && !c.edges.empty()) crossCheckEdges(c, report, f);
}

bool isTailFile(const std::string& name) {
  return name == "vectors.tail.bin" || name == "records.tail.bin";
}

// Throws for a name the report does not list, so files that may be left out, such as the tails and
// entities.bin, are looked up by walking report.files instead.
DataDirReport::File& fileNamed(DataDirReport& report, const char* name) {
  for (DataDirReport::File& f : report.files) {
    if (f.name == name) return f;
  }
  throw std::logic_error("no such file in the report");
}

// A loader's refusal, in the words it logged.
void noteRefusal(DataDirReport& report, DataDirReport::File& file,
                 const std::vector<std::string>& lines) {
  FileCheck check(report, file);
  // Covers a refusal for which no error line was captured: the file must not stay marked intact
  // without a reason.
  if (lines.empty()) check.problem("cannot be read");
  for (const std::string& line : lines) check.problem(line);
}

void noteOtherSave(DataDirReport& report, DataDirReport::File& file) {
  FileCheck(report, file)
      .problem("not saved with the chunk files beside it (a file of another save)");
}

// records.bin with texts.bin and vectors.bin: every live record's seals,
// and what the cross checks need of it.
void checkMappedRecords(const std::string& data_dir, DataDirReport& report, Contents& out,
                        ChunkFiles& chunks) {
  const auto path = [&](const char* name) { return joinDataPath(data_dir, name); };
  DataDirReport::File& records = fileNamed(report, "records.bin");
  {
    // Collects the error lines the loader logs, so that they can be repeated in the report. The
    // block limits the capture to the opening and to the code that uses its lines.
    LogCapture capture;
    const EnvelopeResult result =
        chunks.open(path("records.bin"), path("texts.bin"), path("vectors.bin"), "", true);
    if (result == EnvelopeResult::kRefused) noteRefusal(report, records, capture.errors);
    out.chunks_read = result != EnvelopeResult::kRefused;
  }
  records.records = chunks.baseCount();
  if (records.present) records.version = ChunkFiles::kVersion;
  SealFindings seals;
  std::set<std::pair<uint32_t, uint32_t>> pages;
  std::set<uint32_t> documents;
  ChunkNode node;
  const std::vector<uint64_t> gone = chunks.goneRecords();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // One bit per record, 64 to a word: record 70 is bit 6 of word 1. Records whose bit is set are
    // no longer live, and they are left out of the seals, the counts and the cross checks.
    if ((gone[i / 64] >> (i % 64)) & 1) continue;
    chunks.assemble(i, node);
    seals.add(node);
    // Fills the same map as the classic pass over chunks.bin, which lets both formats share the
    // cross checks.
    out.chunks.emplace(node.id, ChunkFacts{{node.doc_id, node.page_number},
                                           crc32(node.embedding, kEmbeddingBytes)});
    documents.insert(node.doc_id);
    pages.emplace(node.doc_id, node.page_number);
  }
  report.chunks = out.chunks.size();
  report.documents = documents.size();
  report.pages = pages.size();
  seals.report(report, records);
}

void checkMappedGraph(const std::string& data_dir, DataDirReport& report, Contents& out,
                      const ChunkFiles& chunks) {
  DataDirReport::File& graph_file = fileNamed(report, "graph.bin");
  HNSWIndex graph;
  {
    LogCapture capture;
    const HNSWIndex::MappedOpen result = graph.openMapped(
        joinDataPath(data_dir, "graph.bin"), joinDataPath(data_dir, "vectors.bin"), true);
    if (result == HNSWIndex::MappedOpen::kRefused) noteRefusal(report, graph_file, capture.errors);
    out.hnsw_read = result != HNSWIndex::MappedOpen::kRefused;
  }
  if (graph_file.present) graph_file.version = 3;
  // The stamps tie files to one save and mean something only when both files were accepted. A
  // mismatch marks the graph file but leaves hnsw_read set, so the cross check still lists which
  // chunks are affected.
  if (out.chunks_read && out.hnsw_read && chunks.stamp() != graph.stamp()) {
    noteOtherSave(report, graph_file);
  }
  const uint32_t nodes = static_cast<uint32_t>(graph.nodeCount());
  graph_file.records = nodes;
  report.hnsw_m = graph.m();
  report.hnsw_max_m0 = graph.maxM0();
  report.hnsw_ef_construction = graph.efConstruction();
  report.hnsw_max_level = graph.maxLevel();
  // Walks all nodes, deleted ones included, to count the levels; the loop after it visits the live
  // ones alone, whose embeddings are compared with the chunk store.
  for (uint32_t i = 0; i < nodes; ++i) {
    const auto level = static_cast<std::size_t>(graph.nodeLevel(i));
    if (report.hnsw_nodes_per_level.size() <= level) report.hnsw_nodes_per_level.resize(level + 1);
    ++report.hnsw_nodes_per_level[level];
  }
  std::vector<float> row(kEmbeddingDim);
  for (const auto& [id, slot] : graph.liveSlots()) {
    // The graph is asked by id for the vector it would use, and the checksum is taken over the
    // same number of bytes as for the chunk records, so the two can be compared directly.
    graph.copyEmbedding(id, row.data());
    out.hnsw_live[id] = crc32(row.data(), kEmbeddingBytes);
  }
  report.hnsw_live = out.hnsw_live.size();
  report.hnsw_deleted = nodes - out.hnsw_live.size();
}

void checkMappedKeywords(const std::string& data_dir, DataDirReport& report, Contents& out,
                         const ChunkFiles& chunks) {
  DataDirReport::File& keyword_file = fileNamed(report, "keywords.bin");
  KeywordIndex keywords;
  {
    LogCapture capture;
    // In full: the open reads the file in place and checks it only where it
    // reads it; verify is where every posting is checked.
    const KeywordIndex::LoadResult result =
        keywords.load(joinDataPath(data_dir, "keywords.bin"), true);
    if (result == KeywordIndex::LoadResult::kRefused) {
      noteRefusal(report, keyword_file, capture.errors);
    }
    // In a mapped directory the keyword file takes the place of page.bin: it carries each chunk's
    // document and page, so its result sets pages_read and its places fill the page map below.
    out.pages_read = result != KeywordIndex::LoadResult::kRefused;
  }
  if (keyword_file.present) keyword_file.version = KeywordIndex::kFileVersion;
  // A missing keyword file has no stamp to compare. Its absence shows up in the cross check
  // instead, as chunks that are not in the page index.
  if (out.chunks_read && out.pages_read && keyword_file.present &&
      chunks.stamp() != keywords.stamp()) {
    noteOtherSave(report, keyword_file);
  }
  for (const KeywordIndex::ChunkPlace& place : keywords.places()) {
    out.pages[place.id] = PagePlace{place.doc_id, place.page_number};
  }
  keyword_file.records = out.pages.size();
  report.page_entries = out.pages.size();
}

void checkMappedEntities(const std::string& data_dir, DataDirReport& report, Contents& out) {
  for (DataDirReport::File& f : report.files) {
    // Does nothing when the graph is still in kg.bin, which checkFile reads, or when entities.bin
    // is absent, for which checkFile has already set kg_read.
    if (f.name != "entities.bin" || !f.present) continue;
    KgFile graph;
    LogCapture capture;
    if (graph.open(joinDataPath(data_dir, "entities.bin"), "", true) == EnvelopeResult::kRefused) {
      noteRefusal(report, f, capture.errors);
      // Leaves kg_read false, so a refused graph takes no part in the cross checks.
      break;
    }
    f.version = KgFile::kVersion;
    f.records = graph.entities();
    report.entities = graph.entities();
    for (uint32_t e = 0; e < graph.entities(); ++e) {
      report.entity_mentions += graph.chunks(e).size();
      // Counts the entities that have at least one neighbour, not the links between them.
      report.related_entities += graph.neighbours(e).empty() ? 0 : 1;
    }
    // The slots give the chunk ids the graph refers to, which spares collecting them again from
    // each entity's list.
    for (uint32_t slot = 0; slot < graph.slots(); ++slot) out.kg_chunks.insert(graph.slotId(slot));
    out.kg_read = true;
  }
}

// The chunk files' reader checks the text, vector and tail files in full
// with the records: they stand or fall with them.
void noteRecordCompanions(DataDirReport& report, const Contents& out, const ChunkFiles& chunks) {
  for (const char* name : {"texts.bin", "vectors.bin"}) {
    DataDirReport::File& f = fileNamed(report, name);
    if (f.present) f.version = 1;
  }
  // The and-assignment can only lower the flag: a file that already failed a check of its own
  // stays marked, even when the records were accepted.
  fileNamed(report, "texts.bin").intact &= out.chunks_read;
  fileNamed(report, "texts.bin").records = chunks.baseCount();
  fileNamed(report, "vectors.bin").intact &= out.chunks_read;
  fileNamed(report, "vectors.bin").records = chunks.vectors().base().rows();
  for (DataDirReport::File& f : report.files) {
    if (!isTailFile(f.name) || !f.present) continue;
    f.version = 1;
    f.intact &= out.chunks_read;
    // The two tails have separate row counts, one from the vectors and one from the chunk records.
    f.records = f.name == "vectors.tail.bin" ? chunks.vectors().tail().rows() : chunks.tailCount();
  }
}

// The mapped format's chunk files, read through the loaders themselves with
// every checksum checked; what they refuse is reported in their words.
void checkMappedChunkFiles(const std::string& data_dir, DataDirReport& report, Contents& out) {
  ChunkFiles chunks;
  // The records come first because the graph and the keywords are compared with their stamp, and
  // the companions come last because they take over the records' outcome and counts from the open
  // ChunkFiles.
  checkMappedRecords(data_dir, report, out, chunks);
  checkMappedGraph(data_dir, report, out, chunks);
  checkMappedKeywords(data_dir, report, out, chunks);
  checkMappedEntities(data_dir, report, out);
  noteRecordCompanions(report, out, chunks);
}

bool exists(const std::string& data_dir, const char* name) {
  return ::access(joinDataPath(data_dir, name).c_str(), F_OK) == 0;
}

// The files a directory of this format should hold, in report order.
std::vector<const char*> expectedFiles(const std::string& data_dir, bool mapped, bool entities) {
  std::vector<const char*> names;
  if (mapped) {
    // The tails are listed only where a save left one.
    for (const char* name : kMappedChunkFiles) {
      if (!isTailFile(name) || exists(data_dir, name)) names.push_back(name);
    }
  } else {
    names.assign(std::begin(kClassicChunkFiles), std::end(kClassicChunkFiles));
  }
  // Listed even when they do not exist, so the report shows them as not present. One of the two
  // knowledge graph files is named, the one inspect chose.
  for (const char* name : {entities ? "entities.bin" : "kg.bin", "objects.bin", "relations.bin"}) {
    names.push_back(name);
  }
  // Written once sync was used: listed only where it is.
  if (exists(data_dir, "sync.bin")) names.push_back("sync.bin");
  return names;
}

// One file's own checks; the mapped chunk files are read together after.
void checkFile(const std::string& data_dir, bool mapped, DataDirReport::File& file,
               Contents& contents, DataDirReport& report) {
  const std::string path = joinDataPath(data_dir, file.name.c_str());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Missing: an empty component. The chunk store's indexes still have to
    // agree with it, which the cross checks see.
    if (file.name == "hnsw.bin") contents.hnsw_read = true;
    if (file.name == "page.bin") contents.pages_read = true;
    if (file.name == "kg.bin" || file.name == "entities.bin") contents.kg_read = true;
    if (file.name == "chunks.bin") contents.chunks_read = true;
    return;
  }
  file.present = true;
  file.bytes = static_cast<uint64_t>(st.st_size);
  // Assumed intact from here on, and checks can only clear the flag. It has to be set before the
  // first of them runs.
  file.intact = true;
  FileCheck check(report, file);
  if (!S_ISREG(st.st_mode)) {
    check.problem("not a regular file");
    return;
  }
  // Handled for both formats in the same way, and ahead of the permission test below, since its
  // reader supplies the reason for a failure itself.
  if (file.name == "sync.bin") {
    checkSyncState(path, check, file);
    return;
  }
  // The remaining mapped files depend on each other and cannot be judged alone. They leave with
  // present, size and intact filled in, which checkMappedChunkFiles relies on. A kg.bin in a
  // mapped directory is still read by the classic check.
  if (mapped && file.name != "kg.bin" && file.name != "objects.bin" &&
      file.name != "relations.bin") {
    return;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    // errno must be read right after access fails, before another call can change it.
    check.problem(std::string("cannot be read: ") + std::strerror(errno));
    return;
  }
  if (file.name == "chunks.bin") checkChunks(path, check, file, contents, report);
  if (file.name == "hnsw.bin") checkHnsw(path, check, file, contents, report);
  if (file.name == "page.bin") checkPages(path, check, contents, report);
  if (file.name == "kg.bin") checkKnowledgeGraph(path, check, file, contents, report);
  if (file.name == "objects.bin") checkObjects(path, check, contents, report);
  if (file.name == "relations.bin") checkRelations(path, check, contents, report);
}

}  // namespace

// The order matters: the loop sets each file's present flag, which the mapped checks read, and the
// cross checks need the contents that both have gathered. A mapped directory with neither graph
// file is treated as one that uses entities.bin, and it is then listed as not present.
DataDirReport DataDirInspector::inspect(const std::string& data_dir) {
  DataDirReport report;
  Contents contents;
  const bool mapped = formatOfDir(data_dir) == TSRK_FORMAT_MAPPED;
  // A mapped directory keeps its knowledge graph in entities.bin, or still
  // in the kg.bin of a save from before entities.bin existed.
  const bool entities = mapped && (exists(data_dir, "entities.bin") || !exists(data_dir, "kg.bin"));
  const std::vector<const char*> names = expectedFiles(data_dir, mapped, entities);
  report.files.reserve(names.size());
  for (const char* name : names) {
    report.files.emplace_back();
    report.files.back().name = name;
    checkFile(data_dir, mapped, report.files.back(), contents, report);
  }
  if (mapped) {
    checkMappedChunkFiles(data_dir, report, contents);
    // The names given here appear in the problem lines only; the comparisons are the same for both
    // formats.
    crossCheck(contents, report,
               FileNames{"records.bin", "graph.bin", "keywords.bin",
                         entities ? "entities.bin" : "kg.bin"});
  } else {
    crossCheck(contents, report, FileNames{});
  }
  return report;
}

// Reads nothing from disk: each number comes from the finished report, so parts that could not be
// read show whatever the checks had filled in before they stopped.
std::string DataDirInspector::statsJson(const DataDirReport& report) {
  using tessark::json;
  json out(json::Kind::Object);
  json files(json::Kind::Array);
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    const DataDirReport::File& f = report.files[i];
    // The array starts empty and gets its elements by index, in report order.
    json& entry = files[i];
    entry["name"] = f.name;
    entry["present"] = f.present;
    entry["bytes"] = f.bytes;
    entry["version"] = f.version;
    entry["records"] = f.records;
    entry["intact"] = f.intact;
  }
  out["files"] = files;
  // Each reference into the output is filled in completely before the next top-level key is added,
  // so none is used after the object that holds it has grown.
  json& chunks = out["chunks"];
  chunks["count"] = report.chunks;
  chunks["documents"] = report.documents;
  chunks["pages"] = report.pages;
  json& hnsw = out["hnsw"];
  hnsw["live"] = report.hnsw_live;
  hnsw["deleted_slots"] = report.hnsw_deleted;
  hnsw["max_level"] = report.hnsw_max_level;
  hnsw["m"] = report.hnsw_m;
  hnsw["max_m0"] = report.hnsw_max_m0;
  hnsw["ef_construction"] = report.hnsw_ef_construction;
  json levels(json::Kind::Array);
  for (std::size_t i = 0; i < report.hnsw_nodes_per_level.size(); ++i) {
    levels[i] = report.hnsw_nodes_per_level[i];
  }
  hnsw["nodes_per_level"] = levels;
  out["page_index"]["entries"] = report.page_entries;
  json& kg = out["knowledge_graph"];
  kg["entities"] = report.entities;
  kg["related_entities"] = report.related_entities;
  kg["mentions"] = report.entity_mentions;
  json& objects = out["objects"];
  // The live total is the sum over the types. Tombstones were counted apart and are not in it:
  // three notes, two tasks and four tombstones give five live objects.
  uint64_t live = 0;
  json by_type(json::Kind::Object);
  for (const auto& [type, n] : report.objects_by_type) {
    by_type[type] = n;
    live += n;
  }
  objects["live"] = live;
  objects["tombstones"] = report.object_tombstones;
  objects["by_type"] = by_type;
  json& relations = out["relations"];
  // Likewise a sum over the names, so edges whose name was unterminated are missing from it and
  // the total can be lower than the record count listed for relations.bin.
  uint64_t edges = 0;
  json by_name(json::Kind::Object);
  for (const auto& [name, n] : report.relations_by_name) {
    by_name[name] = n;
    edges += n;
  }
  relations["edges"] = edges;
  relations["by_name"] = by_name;
  // Just the number of lines; the texts remain in the report for the caller.
  out["problems"] = static_cast<uint64_t>(report.problems.size());
  return out.toText(-1);
}

}  // namespace tessark
