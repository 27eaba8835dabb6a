#ifndef TESSARK_QUERY_KEYWORD_INDEX_H_
#define TESSARK_QUERY_KEYWORD_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "query/keyword_tokenizer.h"

namespace tessark {

class ChunkStore;
class EnvelopeWriter;
class MappedFile;
struct Envelope;
struct KeywordFileLayout;
struct KeywordFileParams;

// BM25 saturation (k1) and length normalisation (b).
struct Bm25Params {
  float k1 = 1.1f;
  float b = 0.9f;
};

// What one keyword search finds.
struct KeywordHits {
  // (chunk id, passage BM25), best first, equal scores by chunk id.
  std::vector<std::pair<uint64_t, float>> chunks;
  // Chunk id -> BM25 of its whole page (document id and page number read as
  // one text), for every chunk in `chunks` and every indexed probe id.
  std::unordered_map<uint64_t, float> page_scores;
  // The best pages of the whole index by page BM25, (doc_id << 32 |
  // page_number, score), best first, equal scores by key: as many as the
  // search asked for, among the pages that hold a query term.
  std::vector<std::pair<uint64_t, float>> best_pages;
  // Every indexed chunk of those pages, in slot order.
  std::vector<uint64_t> best_page_chunks;
};

// A canonical copy of the index, independent of the order chunks arrived in;
// two indexes over the same chunks compare equal.
struct KeywordSnapshot {
  std::map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> postings;  // by chunk id
  std::map<uint64_t, std::pair<uint64_t, uint32_t>> chunks;  // id -> (page key, length)
  std::map<uint64_t, std::pair<uint64_t, uint32_t>> pages;   // key -> (length, chunks)
  uint64_t total_length = 0;
  bool operator==(const KeywordSnapshot& o) const {
    return postings == o.postings && chunks == o.chunks && pages == o.pages &&
           total_length == o.total_length;
  }
};

// Inverted index of the stored chunk texts for BM25 at two levels: the
// passage (one chunk) and the page (all chunks sharing a document id and page
// number). Holds per term its postings (chunk, term frequency) and document
// frequency, per chunk its length in terms and its page, per page its summed
// length. Page term frequencies are summed from the chunk
// postings at query time, so pages cost no postings of their own.
//
// Text becomes terms through KeywordTokenizer; a chunk's length is its
// number of terms.
//
// The chunk store keeps the texts, so the index can always be rebuilt from
// it; save() and load() keep it in a file of its own ("keywords.bin") so that
// an open need not. The file is in the mapped files' frame (magic
// "TSRKKWD\0", version 2; see util/envelope_file.h), fields[0] the slots,
// fields[1] the terms, fields[3] the save stamp. Its payload holds the index
// compacted (see State), all integers little-endian, every array as the raw
// bytes of its records, each starting on a multiple of its record's
// alignment (they are ordered so that no padding falls between them):
//
//   payload offset  size  field
//        0             4  T                u32 terms
//        4             4  S                u32 slots, one per chunk (no dead ones)
//        8             4  G                u32 pages, free ones (chunks 0) included
//       12             4  live pages       u32 pages with chunks
//       16             8  B                u64 buckets of the term table
//       24             8  X                u64 bytes of term text
//       32             8  P                u64 bytes of packed postings, with the
//                                          kPackedSlack zero bytes after them
//       40             8  total_length     u64, summed over the chunks
//       48             8  packed postings  u64 postings in the packed runs
//       56             8  zero
//       64          16 T  terms            T x Term, by term id (tail always kNone)
//                   16 S  slots            S x Slot, by slot
//                   16 G  pages            G x Page, by page index
//                    8 B  term table       B x Bucket, as the index probes it
//                    4 S  shapes           S x u32, by slot
//                    4 S  by_id            S x u32 slot, in ascending chunk id order
//                      X  term text        every term's bytes, in term id order
//                      P  packed postings  as State::packed
//
// A load maps the file and reads the arrays in place: it checks the frame,
// the counts and the sizes, nothing that grows with the index, so every
// reader checks what it takes from the arrays (offsets, slots, pages) where
// it takes it, and a forged file can give wrong answers but not a fault. A
// full load (verify) checks every byte and every posting first. The first
// change copies the arrays it touches into memory of the index's own.
//
// Thread-safe: insert/remove/rebuild/load take the lock exclusively,
// searches, reads and save shared. At most kMaxChunks at once. An insert or
// removal that triggers a compaction (see State) holds the lock for one pass
// over the index.
class KeywordIndex {
 public:
  // Most chunks indexed at once: a posting packs the slot above a 9-bit term
  // frequency.
  static constexpr std::size_t kMaxChunks = std::size_t{1} << 23;

  static constexpr char kFileMagic[8] = {'T', 'S', 'R', 'K', 'K', 'W', 'D', '\0'};
  static constexpr uint32_t kFileVersion = 2;

  KeywordIndex() = default;

  // Indexes the text under the chunk id. False (nothing changed) if the id is
  // already indexed. Throws std::length_error (nothing changed) when the
  // index is full.
  bool insert(uint64_t chunk_id, std::string_view text, uint32_t doc_id, uint32_t page_number);

  // Whether an insert of a new chunk would be refused for want of room, so
  // that a caller can refuse the chunk before storing it anywhere else.
  bool full() const;
  // Lowers the number of chunks inserts may bring the index to (never above
  // kMaxChunks), which lets a full index be reached without millions of
  // chunks. A rebuild takes what the store holds, up to kMaxChunks.
  void setCapacity(std::size_t chunks);

  // Unindexes the chunk; `text` must be the text it was inserted with. False
  // if the id is not indexed. Throws std::logic_error (index unchanged) when
  // the text does not match what was indexed.
  bool remove(uint64_t chunk_id, std::string_view text);

  // Replaces the whole index with one built from every stored chunk. The
  // chunk store is read before this index is locked, never under it.
  void rebuild(const ChunkStore& chunks);

  // Scores every chunk that shares a term with the query and keeps the
  // `depth` best (none for depth <= 0). When `allowed` is given, only chunks
  // in it are kept; statistics still cover every chunk. Page scores cover the
  // kept chunks and `page_probes`; with `best_pages` above 0, every page that
  // holds a query term is scored and that many of the best are listed (the
  // allowed set does not apply to pages: the caller filters their chunks).
  KeywordHits search(std::string_view query, int32_t depth, const Bm25Params& params,
                     const std::unordered_set<uint64_t>* allowed,
                     const std::vector<uint64_t>& page_probes, int32_t best_pages = 0) const;

  // Writes the index to `path` through FileReplacer, so inside a CommitBatch
  // the file lands with the batch's others. The live index is left as it is,
  // and the file holds it compacted: with only inserts since the last
  // compaction or load, each term's tail postings are written after its
  // packed run straight from the live index; with dead slots a compacted
  // copy is written, which costs a copy of the index in memory during the
  // save. Either way the bytes are the ones a compaction would give. `stamp`
  // goes to the header as the save stamp (see stamp()). False when the file
  // could not be written; the previous file is then untouched. Throws
  // std::logic_error (nothing written) when the compaction finds a loaded
  // file's counts inconsistent.
  bool save(const std::string& path, uint64_t stamp = 0) const;

  enum class LoadResult {
    kMissing,  // no file at the path: index unchanged, nothing logged
    kLoaded,   // the index is the file's
    kRefused,  // damaged, another version or inconsistent: index unchanged,
               // one line logged naming the path and the reason
  };
  // Replaces the index with the one saved at `path`, read in place from the
  // mapped file. The frame, counts and sizes are checked, which costs the
  // same at any size; the arrays are checked where they are read, so a file
  // forged inside a good frame loads and answers wrongly, and a change may
  // then throw std::logic_error where a compaction finds its counts do not
  // add up. With `full` the payload's CRC and every count, offset and
  // posting are checked first (a pass over the whole file); the chunks'
  // fingerprints are checked against their postings in sum only, so a file
  // forged to balance that sum still passes. The capacity is kept. Throws
  // only std::bad_alloc (index unchanged).
  LoadResult load(const std::string& path, bool full = false);
  // The save stamp of the file the index was loaded from; 0 for an index
  // that was rebuilt, or never loaded.
  uint64_t stamp() const;

  std::size_t size() const;

  // What the index knows of one term of a text, for a caller that scores
  // terms of its own choosing over passages it has read itself.
  struct TermStats {
    std::string term;
    uint32_t tf = 0;   // in the text asked about
    uint32_t df = 0;   // indexed chunks that hold it
    float idf = 0.0f;  // the weight search() gives it
  };
  // Every distinct term of `text` (in no set order), and in
  // `average_length` the mean indexed chunk's length in terms (0 when
  // nothing is indexed).
  std::vector<TermStats> termStats(std::string_view text, double& average_length) const;

  // Every indexed chunk's id and page, ascending by id: the chunk store's
  // placement without a walk over its records, right after a rebuild.
  struct ChunkPlace {
    uint64_t id;
    uint32_t doc_id;
    uint32_t page_number;
  };
  std::vector<ChunkPlace> places() const;
  KeywordSnapshot snapshot() const;
  // Bytes held by the index's containers (capacities, nodes, term texts);
  // arrays still read in place from a loaded file are the page cache's.
  std::size_t memoryBytes() const;

 private:
  // A posting packs the slot above a 9-bit term frequency (at most 256).
  static constexpr uint32_t kTfBits = 9;
  static constexpr uint32_t kTfMask = (1u << kTfBits) - 1;
  static constexpr uint32_t kMaxSlots = 1u << (32 - kTfBits);
  static_assert(kMaxChunks == kMaxSlots, "a slot for every chunk the index takes");
  static constexpr uint32_t kNone = 0xffffffffu;

  // Slot, Page and Term go to the file as raw records (see above).
  struct Slot {
    uint64_t chunk_id = 0;
    uint64_t fingerprint = 0;  // of the (term, frequency) set, to check removals
  };
  static_assert(sizeof(Slot) == 16, "Slot is a record of the file");
  static_assert(offsetof(Slot, chunk_id) == 0, "the chunk id leads the slot");
  static_assert(offsetof(Slot, fingerprint) == 8, "the fingerprint follows the chunk id");
  static_assert(std::is_trivially_copyable_v<Slot> && std::is_standard_layout_v<Slot>,
                "slots move as raw bytes");
  // What scoring reads of a slot, packed in 4 bytes so the search's pass over
  // the postings touches a small array: the page (index into pages) above the
  // length in terms (a 511-byte text holds at most 256). kDead marks a slot
  // removed and awaiting compaction; no live slot packs to it, as no length
  // fills the length bits.
  static constexpr uint32_t kLengthBits = 9;
  static constexpr uint32_t kDead = 0xffffffffu;
  static uint32_t shapeOf(uint32_t page, uint32_t length) { return (page << kLengthBits) | length; }
  static uint32_t pageOf(uint32_t shape) { return shape >> kLengthBits; }
  static uint32_t lengthOf(uint32_t shape) { return shape & ((1u << kLengthBits) - 1); }
  struct Page {
    uint64_t key = 0;  // doc_id << 32 | page_number
    uint32_t length = 0;
    uint32_t chunks = 0;  // 0: free
  };
  static_assert(sizeof(Page) == 16, "Page is a record of the file");
  static_assert(offsetof(Page, key) == 0, "the key leads the page");
  static_assert(offsetof(Page, length) == 8, "the length follows the key");
  static_assert(offsetof(Page, chunks) == 12, "the chunk count follows the length");
  static_assert(std::is_trivially_copyable_v<Page> && std::is_standard_layout_v<Page>,
                "pages move as raw bytes");
  struct Term {
    uint32_t text = 0;      // offset of its bytes in term_text
    uint32_t df = 0;        // live postings; 0: dropped at the next compaction
    uint32_t packed = 0;    // offset of its packed postings; they end where the next term's begin
    uint32_t tail = kNone;  // newest tail posting, linked to older ones
  };
  static_assert(sizeof(Term) == 16, "Term is a record of the file");
  static_assert(offsetof(Term, text) == 0, "the text offset leads the term");
  static_assert(offsetof(Term, df) == 4, "df follows the text offset");
  static_assert(offsetof(Term, packed) == 8, "the postings' offset follows df");
  static_assert(offsetof(Term, tail) == 12, "the tail closes the term");
  static_assert(std::is_trivially_copyable_v<Term> && std::is_standard_layout_v<Term>,
                "terms move as raw bytes");
  struct Bucket {
    uint32_t tag = 0;  // high half of the term's hash
    uint32_t id = 0;   // term id + 1; 0: empty
  };
  static_assert(sizeof(Bucket) == 8, "Bucket is a record of the file");
  static_assert(offsetof(Bucket, id) == 4, "the term id follows the tag");
  static_assert(std::is_trivially_copyable_v<Bucket> && std::is_standard_layout_v<Bucket>,
                "buckets move as raw bytes");
  struct TailPosting {
    uint32_t posting = 0;  // slot << kTfBits | tf
    uint32_t next = kNone;
  };
  // What the term dictionary looks a term up by, besides its bytes.
  struct TermKey {
    uint64_t head = 0;  // first 8 bytes, zero padded
    uint64_t hash = 0;
  };
  // One distinct term of a text, its bytes in the text's own term buffer.
  struct TermCount {
    TermKey key;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t tf = 0;
  };
  struct TextTerms {
    std::string bytes;           // the terms, back to back
    KeywordTokenizer tokenizer;  // kept with the buffers to spare allocations
    std::vector<TermCount> counts;
    uint32_t length = 0;  // terms with repetitions
    uint64_t fingerprint = 0;
    std::string_view term(const TermCount& c) const {
      return std::string_view(bytes).substr(c.offset, c.length);
    }
  };

  // An array read in place from the mapped file the index was loaded from,
  // until the first change copies it into a vector of the index's own (an
  // index that was never loaded has only vectors). Readers take data() and
  // size() afresh after a change, never a pointer from before it.
  template <typename T>
  class FileArray {
   public:
    FileArray() = default;
    FileArray(const T* mapped, std::size_t size) : mapped_(mapped), mapped_size_(size) {}

    const T* data() const { return mapped_ != nullptr ? mapped_ : owned_.data(); }
    std::size_t size() const { return mapped_ != nullptr ? mapped_size_ : owned_.size(); }
    bool empty() const { return size() == 0; }
    bool mapped() const { return mapped_ != nullptr; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

    // The array to change, copied out of the mapping the first time. The
    // copy has room for a quarter more, as makeRoom would make: most
    // changes go on to append.
    std::vector<T>& own() {
      if (mapped_ != nullptr) {
        owned_.clear();
        owned_.reserve(mapped_size_ + mapped_size_ / 4 + 16);
        owned_.assign(mapped_, mapped_ + mapped_size_);
        mapped_ = nullptr;
      }
      return owned_;
    }
    // Replaces the array, mapped or not, with `v` (left empty).
    void take(std::vector<T>& v) {
      owned_.clear();
      owned_.swap(v);
      mapped_ = nullptr;
    }
    std::size_t ownedBytes() const { return owned_.capacity() * sizeof(T); }

   private:
    std::vector<T> owned_;
    const T* mapped_ = nullptr;  // null once owned
    std::size_t mapped_size_ = 0;
  };

  // Everything the lock guards, in one value so a rebuild can be made aside
  // and swapped in.
  //
  // Slots are only appended, so a term's postings arrive in slot order. They
  // sit in two places: the packed run (per term, slot gaps and frequencies as
  // varints, all terms back to back in term id order) written by the last
  // compaction, and the tail (newer postings, one linked list per term). A
  // removal only marks its slot dead and lowers the document frequencies; the
  // dead slot's postings stay until a compaction, which runs when the tail or
  // the dead slots grow past a fraction of the index, re-packs every live
  // posting with renumbered slots and drops terms no chunk uses any more.
  //
  // After a load the arrays are the file's and were not checked (see
  // load()); every reader bounds what it takes from them.
  struct State {
    FileArray<Term> terms;      // by term id
    FileArray<Bucket> table;    // open addressing, linear probing
    FileArray<char> term_text;  // every term's bytes, in term id order
    FileArray<uint8_t> packed;  // packed postings, by term id
    std::vector<TailPosting> tail;
    uint64_t packed_postings = 0;  // postings in `packed`, live or dead
    uint32_t packed_slots = 0;     // slots when `packed` was made: its postings name no later one
    FileArray<Slot> slots;
    FileArray<uint32_t> shapes;  // by slot, beside slots
    uint32_t dead_slots = 0;
    FileArray<uint32_t> by_id;  // slots, by ascending chunk id (read through slots)
    FileArray<Page> pages;
    uint32_t live_pages = 0;  // pages with chunks
    // page key -> index into pages, and the free pages: made from `pages`
    // when a change first needs them (a load leaves them unmade).
    bool pages_indexed = true;
    std::unordered_map<uint64_t, uint32_t> page_ids;
    std::vector<uint32_t> free_pages;
    uint64_t total_length = 0;
    // The mapped file the arrays may still read, and its save stamp.
    std::shared_ptr<const MappedFile> file;
    uint64_t stamp = 0;
  };

  // The distinct terms of a text with their frequencies.
  static void countTerms(std::string_view text, TextTerms& out);

  // What a rebuild fills before it swaps the result in (in the source file).
  class RebuildPass;
  // A search's per-thread buffers, by slot and by page (in the source file).
  struct SearchScratch;
  // One query term's run in the search's page log: its pages with the term's
  // frequency there, and the term's idf over pages.
  struct TermPages {
    float weight;
    std::size_t begin, end;
  };
  // Shapes from here up are a dead slot's or name a page past the pages (a
  // forged file's): one compare skips both.
  static uint32_t shapeLimit(const State& s);
  // Adds each query term's BM25 to every chunk holding it and logs its
  // pages' frequencies, a run per term (the query's terms sorted).
  static void scoreTerms(const State& s, const TextTerms& q, const Bm25Params& params,
                         SearchScratch& scratch, std::vector<TermPages>& term_runs);
  // The `depth` best scored chunks in `allowed` (all, if null), best first.
  static void keepBestChunks(const State& s, const SearchScratch& scratch, int32_t depth,
                             const std::unordered_set<uint64_t>* allowed,
                             std::vector<std::pair<uint64_t, float>>& best);
  // Scores every page that holds a query term and lists the `best_pages`
  // best of them with their chunks.
  static void listBestPages(const State& s, SearchScratch& scratch,
                            const std::vector<TermPages>& term_runs, const Bm25Params& params,
                            int32_t best_pages, KeywordHits& hits);
  // Scores only the pages of the kept chunks and the probes.
  static void scoreAskedPages(const State& s, SearchScratch& scratch,
                              const std::vector<TermPages>& term_runs, const Bm25Params& params,
                              const std::vector<uint64_t>& page_probes, KeywordHits& hits);
  static TermKey keyOf(std::string_view term);
  // What a term with this hash adds to the fingerprint of a text holding it
  // `tf` times.
  static uint64_t fingerprintOf(uint64_t hash, uint32_t tf);
  // Term id of the term, kNone if absent.
  static uint32_t findTerm(const State& s, std::string_view term, const TermKey& key);
  static uint32_t addTerm(State& s, std::string_view term, const TermKey& key);
  // The term's bytes; empty for offsets outside the text.
  static std::string_view termText(const State& s, uint32_t id);
  static void placeTerm(std::vector<Bucket>& table, uint64_t hash, uint32_t id);
  static void resizeTable(State& s, std::size_t buckets);
  // The terms to change; a copy out of the mapping starts without tail
  // postings, whatever the file's records say.
  static std::vector<Term>& ownTerms(State& s);
  // Calls fn(slot, tf) for every posting of the term, dead slots included;
  // every slot is below the slot count and tf in [1, kTfMask].
  template <typename Fn>
  static void forEachPosting(const State& s, uint32_t term, Fn&& fn);
  // The same for the packed postings alone. Within a run the slots rise:
  // the decoding of a run stops at a posting that would not.
  template <typename Fn>
  static void forEachPacked(const State& s, uint32_t term, Fn&& fn);
  // Where the last term's packed postings end: `packed` carries zero bytes
  // of slack after them once built, so that a varint begun before the end
  // ends by them at the latest, and the decoder may then still read one
  // byte ahead.
  static constexpr std::size_t kPackedSlack = 2;
  static std::size_t packedEnd(const State& s);
  // Where `chunk_id` is or would go in by_id.
  static std::size_t lowerBound(const State& s, uint64_t chunk_id);
  // The chunk's slot (and where by_id names it), kNone if not indexed.
  static uint32_t slotOf(const State& s, uint64_t chunk_id, std::size_t& at);
  // The page of a live slot, kNone for a dead one or a page out of range.
  static uint32_t pageOfSlot(const State& s, uint32_t slot);
  // Makes page_ids and free_pages, if a load left them unmade.
  static void indexPages(State& s);
  static uint32_t newSlot(State& s, uint64_t chunk_id, uint32_t length, uint64_t fingerprint,
                          uint64_t page_key);
  static void add(State& s, uint64_t chunk_id, const TextTerms& t, uint64_t page_key);
  // The term table a compaction makes for this many terms.
  static std::size_t compactedTableSize(std::size_t terms) { return terms * 5 / 3 + 64; }
  // Places every term, in id order, into the empty `table`.
  static void placeTerms(const State& s, std::vector<Bucket>& table);
  // The bytes of the term's packed run, [begin, end); false (an empty run)
  // for a run outside the packed postings, which the readers skip.
  static bool packedRun(const State& s, uint32_t term, std::size_t& begin, std::size_t& end);
  // Every term's tail postings (oldest first) encoded as they continue its
  // packed run, so that the run's bytes, then these, are the run a
  // compaction would pack: what a save writes without compacting.
  struct TailRuns {
    std::vector<uint32_t> terms;  // the terms with tail postings, by id
    std::vector<uint32_t> ends;   // per term in `terms`, where its bytes end
    std::vector<uint8_t> bytes;
  };
  // False when a compaction would change more than the runs: dead slots, or
  // terms without postings (or counts that do not add up, a file's).
  static bool encodeTails(const State& s, TailRuns& out);
  // Re-packs every live posting into `packed`, renumbering slots and terms.
  // Throws std::logic_error, the state unchanged, when its counts do not add
  // up (as a forged file's may not).
  static void compact(State& s);
  // The phases of a compaction, none of which changes `s`. The live slots
  // in order, and the new number of each old slot (kNone for a dead one):
  static void liveSlots(const State& s, std::vector<uint32_t>& slot_map, std::vector<Slot>& slots,
                        std::vector<uint32_t>& shapes);
  // by_id with the new slot numbers; throws std::logic_error unless it
  // names every live slot.
  static std::vector<uint32_t> renumberedIds(const State& s, const std::vector<uint32_t>& slot_map,
                                             std::size_t live_slots);
  // The terms with postings, added to `next` in their order; `kept` gets
  // their old ids and `starts` where each one's postings begin.
  static void keepLiveTerms(const State& s, State& next, std::vector<uint32_t>& starts,
                            std::vector<uint32_t>& kept);
  // Every live posting of the kept terms with its new slot, grouped by new
  // term id; throws std::logic_error when the postings do not match df.
  static std::vector<uint32_t> renumberedPostings(const State& s,
                                                  const std::vector<uint32_t>& slot_map,
                                                  const std::vector<uint32_t>& kept,
                                                  const std::vector<uint32_t>& starts);
  // Builds `packed` from postings grouped by term id, each group in slot order.
  static void pack(State& s, const std::vector<uint32_t>& starts,
                   const std::vector<uint32_t>& postings);

  // keywords.bin, in keyword_index_file.cpp. `s` must be compacted, or
  // without dead slots and `tails` its tail postings.
  static bool writeFile(const std::string& path, const State& s, uint64_t stamp,
                        const TailRuns* tails = nullptr);
  // writeFile's phases. The bytes of the runs with their tails merged in;
  // throws std::length_error past what a file's offsets can address:
  static std::size_t mergedRunBytes(const State& s, const TailRuns& tails);
  // The arrays after the parameters, `table` in place of the state's
  // unless empty:
  static void writeArrays(EnvelopeWriter& w, const State& s, const std::vector<Bucket>& table,
                          bool slack_missing, const TailRuns* tails);
  // The term records with the merged runs' offsets and no tail, and the
  // runs, each term's tail bytes after its own:
  struct TailCursor;
  static void writeMergedTerms(EnvelopeWriter& w, const State& s, const TailRuns& tails);
  static void writeMergedRuns(EnvelopeWriter& w, const State& s, const TailRuns& tails);
  // The slack the file always carries after the postings.
  static constexpr uint8_t kSlackZeros[kPackedSlack] = {};
  // load's phases: the parameters checked against the payload (false, the
  // reason logged, for a file refused), then the state viewing the arrays
  // in place.
  static bool readParams(const Envelope& env, const char* where, KeywordFileParams& params,
                         KeywordFileLayout& layout);
  static void viewArrays(const Envelope& env, const KeywordFileParams& params,
                         const KeywordFileLayout& layout, State& fresh);
  // save(); with `force_compaction`, through a compacted copy whatever the
  // state.
  bool saveWith(const std::string& path, uint64_t stamp, bool force_compaction) const;
  // Lets the tests compare the two ways of saving.
  friend struct KeywordIndexTestAccess;
  // Checks each array of a state read from a file against the others (the
  // full load); the reason it is inconsistent, or null.
  static const char* checkLoaded(const State& s);
  // Its phases in order, each the reason or null. checkTermTable gives each
  // term's hash, checkPages the chunks' total length, for checkPostings.
  static const char* checkTermRecords(const State& s);
  static const char* checkTermTable(const State& s, std::vector<uint64_t>& hashes);
  static const char* checkPages(const State& s, uint64_t& total);
  static const char* checkIdOrder(const State& s);
  static const char* checkPostings(const State& s, const std::vector<uint64_t>& hashes,
                                   uint64_t total);

  mutable std::shared_mutex mu_;  // Guards state_ and capacity_.
  State state_;
  std::size_t capacity_ = kMaxChunks;
};

}  // namespace tessark

#endif  // TESSARK_QUERY_KEYWORD_INDEX_H_
