#include "query/keyword_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "query/keyword_tokenizer.h"
#include "storage/chunk_store.h"

namespace tessark {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ull;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dull;
  x ^= x >> 33;
  return x;
}

// The first 8 bytes of a term, zero padded.
uint64_t termHead(const char* p, std::size_t n) {
  uint64_t head = 0;
  for (std::size_t i = 0; i < n && i < sizeof head; ++i) {
    head |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return head;
}

uint64_t termHash(uint64_t head, const char* p, std::size_t n) {
  uint64_t h = head;
  for (std::size_t i = sizeof head; i < n; i += sizeof head) {
    h = (h ^ termHead(p + i, std::min(n - i, sizeof head))) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  // One multiply: the low bits, which pick the bucket, take in every byte.
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

// Makes room for one more element by a quarter more instead of the usual
// doubling, which would leave up to half of the index's largest arrays
// unused.
template <typename Container>
void makeRoom(Container& c) {
  if (c.size() == c.capacity()) c.reserve(c.size() + c.size() / 4 + 16);
}

// A text's fingerprint is the sum of these over its distinct terms: equal
// (term, frequency) sets give equal fingerprints in any order.
uint64_t termFingerprint(uint64_t hash, uint32_t tf) {
  return mix(hash + tf * 0x9e3779b97f4a7c15ull);
}

uint8_t* writeVarint(uint8_t* out, uint32_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// A posting as pack writes it: the slot's gap from the term's previous
// posting (0 before its first) with a flag for a frequency above 1, then
// that frequency less 2.
uint8_t* writePosting(uint8_t* out, uint32_t gap, uint32_t tf) {
  out = writeVarint(out, (gap << 1) | (tf > 1 ? 1u : 0u));
  return tf > 1 ? writeVarint(out, tf - 2) : out;
}

// A varint of up to 28 bits as little-endian bytes, without a branch; `n`
// gets its length.
uint64_t varintBytes(uint32_t v, uint32_t& n) {
  const uint64_t x = v;
  const uint64_t groups =
      (x & 0x7f) | ((x << 1) & 0x7f00) | ((x << 2) & 0x7f0000) | ((x << 3) & 0x7f000000);
  n = 1 + (v >= (1u << 7)) + (v >= (1u << 14)) + (v >= (1u << 21));
  return groups | (0x808080ull & ((uint64_t{1} << (8 * (n - 1))) - 1));
}

// A posting as pack writes it, the slot's gap from the term's previous
// posting and its term frequency, in at most 6 bytes: the gap (below 2^23)
// with a flag for a frequency above 1, then that frequency less 2.
uint64_t encodePosting(uint32_t gap, uint32_t tf, uint32_t& n) {
  uint32_t first = 0;
  uint32_t second = 0;
  const uint64_t head = varintBytes((gap << 1) | (tf > 1 ? 1u : 0u), first);
  const uint64_t more = varintBytes(tf > 1 ? tf - 2 : 0, second);
  const uint32_t more_n = tf > 1 ? second : 0;
  n = first + more_n;
  return head | ((more & ((uint64_t{1} << (8 * more_n)) - 1)) << (8 * first));
}

// A varint of at most 5 bytes: whatever a run from a file holds, the shifts
// stay within 32 bits. Where it may start is the caller's to bound (see
// forEachPacked).
uint32_t getVarint(const uint8_t*& p) {
  uint32_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7f;
  for (int shift = 7; shift <= 28; shift += 7) {
    const uint32_t b = *p++;
    v |= (b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
  return v;
}

uint64_t pageKey(uint32_t doc_id, uint32_t page_number) {
  return (uint64_t{doc_id} << 32) | page_number;
}

// The non-negative idf form: a term in more than half the texts still counts
// a little instead of subtracting from the score.
float idf(std::size_t n, std::size_t df) {
  const double nd = static_cast<double>(n);
  const double dfd = static_cast<double>(df);
  return static_cast<float>(std::log(1.0 + (nd - dfd + 0.5) / (dfd + 0.5)));
}

// BM25's length normalisation of a text of `length` terms.
double lengthNorm(double length, double average, const Bm25Params& p) {
  return p.k1 * (1.0 - p.b + p.b * (average > 0 ? length / average : 0.0));
}

float saturateNormed(uint32_t tf, double norm, const Bm25Params& p) {
  const double t = tf;
  return static_cast<float>(t * (p.k1 + 1.0) / (t + norm));
}

float saturate(uint32_t tf, double length, double average, const Bm25Params& p) {
  return saturateNormed(tf, lengthNorm(length, average, p), p);
}

// A passage's saturation depends only on its term frequency and its length,
// both small, so a query tabulates the common cases once instead of dividing
// per posting; the values are the very ones saturate() gives.
class PassageSaturation {
 public:
  static constexpr uint32_t kLengths = 512;  // every length a slot can hold
  static constexpr uint32_t kTabulatedTf = 8;

  PassageSaturation(double average, const Bm25Params& p) : params_(p) {
    for (uint32_t length = 0; length < kLengths; ++length) {
      norms_[length] = lengthNorm(length, average, p);
      for (uint32_t tf = 1; tf <= kTabulatedTf; ++tf) {
        table_[(tf - 1) * kLengths + length] = saturateNormed(tf, norms_[length], p);
      }
    }
  }

  float operator()(uint32_t tf, uint32_t length) const {
    if (tf <= kTabulatedTf) return table_[(tf - 1) * kLengths + length];
    return saturateNormed(tf, norms_[length], params_);
  }

 private:
  Bm25Params params_;
  std::array<double, kLengths> norms_;
  std::array<float, kTabulatedTf * kLengths> table_;
};

// The words a rebuild has met, each with what it became. Texts repeat their
// words, so most words cost this one look-up instead of the stopword check,
// the stemmer and the term look-up. A word of up to 16 bytes is compared as
// two machine words and its length, without a branch that depends on the
// word. Lives only during a rebuild.
class WordCache {
 public:
  // A text of many distinct words (identifiers, encoded data) would grow the
  // cache with the chunk store; past this many words, new ones are not kept
  // and simply take the long way.
  static constexpr std::size_t kMaxWords = std::size_t{1} << 20;

  // The word's value, with `added` null; or, when the word is new, `added`
  // points at the value to set, which the caller must do before the next
  // call. `second` is the word's bytes 8 to 15, zero padded; `w` must have
  // 16 readable bytes after its end.
  __attribute__((always_inline)) uint32_t find(const char* w, std::size_t n, uint64_t head,
                                               uint64_t second, uint32_t*& added) {
    const uint64_t hash = hashOf(head, second, n, w + 16);
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = table_[i];
      if (((e.head ^ head) | (e.second ^ second) | (e.length ^ n)) == 0 &&
          (n <= 16 || sameRest(e, w, n))) {
        added = nullptr;
        return e.value;
      }
      if (e.length == 0) return add(w, n, head, second, hash, added);
    }
  }

 private:
  struct Entry {
    uint64_t head = 0;    // bytes 0 to 7, zero padded
    uint64_t second = 0;  // bytes 8 to 15, zero padded
    uint64_t length = 0;  // 0: empty
    uint32_t value = 0;
    uint32_t rest = 0;  // offset of the bytes after the first 16 in rest_
  };
  static_assert(sizeof(Entry) == 32, "entries pack into 32 bytes");

  // `rest` is read only for a word longer than 16 bytes: its bytes after those.
  static uint64_t hashOf(uint64_t head, uint64_t second, std::size_t n, const char* rest) {
    uint64_t h = (head ^ (second * 0x9e3779b97f4a7c15ull) ^ n) * 0xbf58476d1ce4e5b9ull;
    if (n > 16) h ^= termHash(termHead(rest, n - 16), rest, n - 16);
    return h ^ (h >> 32);
  }

  bool sameRest(const Entry& e, const char* w, std::size_t n) const {
    return std::memcmp(rest_.data() + e.rest, w + 16, n - 16) == 0;
  }

  __attribute__((noinline)) uint32_t add(const char* w, std::size_t n, uint64_t head,
                                         uint64_t second, uint64_t hash, uint32_t*& added) {
    if (count_ >= kMaxWords) {
      added = &unkept_;
      return 0;
    }
    if ((count_ + 1) * 2 > table_.size()) {
      grow();
      return find(w, n, head, second, added);
    }
    std::size_t i = hash & (table_.size() - 1);
    while (table_[i].length != 0) i = (i + 1) & (table_.size() - 1);
    Entry& e = table_[i];
    e = Entry{head, second, n, 0, static_cast<uint32_t>(rest_.size())};
    if (n > 16) rest_.append(w + 16, n - 16);
    ++count_;
    added = &e.value;
    return 0;
  }

  void grow() {
    std::vector<Entry> old(std::max<std::size_t>(1024, table_.size() * 2));
    old.swap(table_);
    const std::size_t mask = table_.size() - 1;
    for (const Entry& e : old) {
      if (e.length == 0) continue;
      std::size_t i = hashOf(e.head, e.second, e.length, rest_.data() + e.rest) & mask;
      while (table_[i].length != 0) i = (i + 1) & mask;
      table_[i] = e;
    }
  }

  std::vector<Entry> table_ = std::vector<Entry>(1024);
  std::string rest_;
  std::size_t count_ = 0;
  uint32_t unkept_ = 0;  // where the value of a word not kept goes
};

// The packed posting lists of a rebuild, written as the postings arrive in
// slot order: each term's bytes go to a chain of blocks that grow fourfold
// from 16 bytes to 4 KiB, so no list of every posting has to be kept and
// sorted by term, and a term met once costs 16 bytes. The caller keeps each
// term's `List` next to its other per-term state, which the same cache line
// then serves.
class PostingLists {
 public:
  struct List {
    uint32_t bytes = 0;
    uint32_t first = 0;
    uint32_t tail = 0;
    uint32_t last = 0;  // slot of the newest posting
    uint32_t df = 0;
    uint16_t used = 0;  // bytes in the tail block
    uint16_t level = 0;
  };
  static_assert(sizeof(List) == 24, "a list's state packs into 24 bytes");

  explicit PostingLists(std::size_t expected_bytes) { arena_.reserve(expected_bytes); }

  // Appends a posting; slots must arrive in increasing order per list.
  void add(List& l, uint32_t slot, uint32_t tf) {
    uint32_t n = 0;
    const uint64_t bytes = encodePosting(slot - l.last, tf, n);
    l.last = slot;
    ++l.df;
    if (l.bytes > UINT32_MAX - n) throw std::length_error("KeywordIndex: index too large");
    l.bytes += n;
    if (l.df == 1) start(l);
    if (l.used + sizeof bytes <= capacity(l.level)) {
      // One 8-byte store; the bytes past n land in the block's unused room.
      std::memcpy(arena_.data() + l.tail + kLink + l.used, &bytes, sizeof bytes);
      l.used = static_cast<uint16_t>(l.used + n);
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (l.used == capacity(l.level)) extend(l);
      arena_[l.tail + kLink + l.used] = static_cast<uint8_t>(bytes >> (8 * i));
      l.used = static_cast<uint16_t>(l.used + 1);
    }
  }

  // The list's bytes, in order, to `out`; returns the end of what it wrote.
  uint8_t* copy(const List& l, uint8_t* out) const {
    uint32_t left = l.bytes;
    uint32_t block = l.first;
    for (uint32_t level = 0; left > 0; ++level) {
      const uint32_t n = std::min(left, capacity(level));
      std::memcpy(out, arena_.data() + block + kLink, n);
      out += n;
      left -= n;
      if (left > 0) std::memcpy(&block, arena_.data() + block, kLink);
    }
    return out;
  }

 private:
  static constexpr std::size_t kLink = 4;  // a block starts with the offset of the next

  static uint32_t capacity(uint32_t level) {
    return (16u << (2 * std::min(level, 4u))) - static_cast<uint32_t>(kLink);
  }

  // A new block of the list's level at the end of the arena.
  uint32_t newBlock(const List& l) {
    if (arena_.size() > UINT32_MAX - 4096) throw std::length_error("KeywordIndex: index too large");
    const auto block = static_cast<uint32_t>(arena_.size());
    arena_.resize(arena_.size() + kLink + capacity(l.level));
    return block;
  }
  void start(List& l) {
    l.level = 0;
    l.first = l.tail = newBlock(l);
    l.used = 0;
  }
  // Chains a block one size up to the list's full tail.
  void extend(List& l) {
    l.level = static_cast<uint16_t>(l.level + 1);
    const uint32_t block = newBlock(l);
    std::memcpy(arena_.data() + l.tail, &block, kLink);
    l.tail = block;
    l.used = 0;
  }

  std::vector<uint8_t> arena_;
};

}  // namespace

// Per-thread buffers of a search, indexed by slot and page: kept between
// searches so that a search neither allocates nor clears arrays the size of
// the index; each search returns the entries it touched to zero. The lists
// are sized once to the most they can hold and filled through counts, which
// keeps capacity checks out of the loop over the postings.
struct KeywordIndex::SearchScratch {
  std::vector<float> chunk_score;    // by slot
  std::vector<uint32_t> touched;     // slots with a score, `touched_count` of them
  std::vector<float> page_score;     // by page
  std::vector<uint32_t> page_tf;     // by page: one term's frequency, or a mark
  std::vector<uint32_t> term_pages;  // pages with a page_tf, `term_page_count` of them
  std::vector<uint32_t> marked_pages;
  // Per query term, its pages' (page << 32 | term frequency): the page
  // scores are summed from it only for the pages a caller asks about.
  std::vector<uint64_t> page_log;
  std::size_t touched_count = 0;
  std::size_t term_page_count = 0;

  void fit(std::size_t slots, std::size_t pages) {
    // A much larger index searched earlier leaves no lasting cost.
    if (chunk_score.size() > 4 * slots + 4096) {
      std::vector<float>().swap(chunk_score);
      std::vector<uint32_t>().swap(touched);
    }
    if (page_score.size() > 4 * pages + 4096) {
      std::vector<float>().swap(page_score);
      std::vector<uint32_t>().swap(page_tf);
      std::vector<uint32_t>().swap(term_pages);
    }
    if (page_log.capacity() > 64 * (pages + 4096)) std::vector<uint64_t>().swap(page_log);
    if (chunk_score.size() < slots) chunk_score.resize(slots, 0.0f);
    if (page_score.size() < pages) {
      page_score.resize(pages, 0.0f);
      page_tf.resize(pages, 0);
    }
    // One entry more than the slots or pages: the search writes one past the
    // last kept entry before it knows whether to keep it.
    if (touched.size() < slots + 1) touched.resize(slots + 1);
    if (term_pages.size() < pages + 1) term_pages.resize(pages + 1);
    touched_count = 0;
    term_page_count = 0;
    marked_pages.clear();
    page_log.clear();
  }

  // Returns every entry the search touched to zero.
  void clear() {
    for (std::size_t i = 0; i < touched_count; ++i) chunk_score[touched[i]] = 0.0f;
    for (std::size_t i = 0; i < term_page_count; ++i) page_tf[term_pages[i]] = 0;
    for (const uint32_t page : marked_pages) {
      page_score[page] = 0.0f;
      page_tf[page] = 0;
    }
  }
};

void KeywordIndex::countTerms(std::string_view text, TextTerms& out) {
  out.bytes.clear();
  out.counts.clear();
  out.length = 0;
  out.tokenizer.forEachTerm(text, [&](const char* term, std::size_t length, uint64_t head) {
    TermCount c;
    c.key = TermKey{head, termHash(head, term, length)};
    c.offset = static_cast<uint32_t>(out.bytes.size());
    out.bytes.append(term, length);
    c.length = static_cast<uint32_t>(length);
    c.tf = 1;
    out.counts.push_back(c);
  });
  out.length = static_cast<uint32_t>(out.counts.size());
  std::sort(out.counts.begin(), out.counts.end(), [&](const TermCount& a, const TermCount& b) {
    return a.key.hash != b.key.hash ? a.key.hash < b.key.hash : out.term(a) < out.term(b);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.counts.size(); ++i) {
    if (kept > 0 && out.counts[kept - 1].key.hash == out.counts[i].key.hash &&
        out.term(out.counts[kept - 1]) == out.term(out.counts[i])) {
      ++out.counts[kept - 1].tf;
    } else {
      out.counts[kept++] = out.counts[i];
    }
  }
  out.counts.resize(kept);
  out.fingerprint = 0;
  for (const TermCount& c : out.counts) out.fingerprint += termFingerprint(c.key.hash, c.tf);
}

KeywordIndex::TermKey KeywordIndex::keyOf(std::string_view term) {
  const uint64_t head = termHead(term.data(), term.size());
  return TermKey{head, termHash(head, term.data(), term.size())};
}

uint64_t KeywordIndex::fingerprintOf(uint64_t hash, uint32_t tf) {
  return termFingerprint(hash, tf);
}

std::string_view KeywordIndex::termText(const State& s, uint32_t id) {
  const std::size_t size = s.term_text.size();
  const std::size_t begin = s.terms[id].text;
  const std::size_t end = id + 1 < s.terms.size() ? s.terms[id + 1].text : size;
  if (begin > end || end > size) return {};
  return std::string_view(s.term_text.data() + begin, end - begin);
}

namespace {

// Maps a hash onto [0, size) by its low 32 bits, so the table can take any
// size, not only powers of two.
std::size_t bucketOf(uint64_t hash, std::size_t size) {
  return static_cast<std::size_t>((uint64_t{static_cast<uint32_t>(hash)} * size) >> 32);
}

}  // namespace

uint32_t KeywordIndex::findTerm(const State& s, std::string_view term, const TermKey& key) {
  const std::size_t size = s.table.size();
  const Bucket* const table = s.table.data();
  const std::size_t terms = s.terms.size();
  const uint32_t tag = static_cast<uint32_t>(key.hash >> 32);
  // A table from a file may name terms it does not have, or lack the empty
  // bucket that ends a probe.
  std::size_t i = size == 0 ? 0 : bucketOf(key.hash, size);
  for (std::size_t probes = 0; probes < size; ++probes) {
    const Bucket& b = table[i];
    if (b.id == 0) return kNone;
    if (b.tag == tag && b.id <= terms && termText(s, b.id - 1) == term) return b.id - 1;
    i = i + 1 == size ? 0 : i + 1;
  }
  return kNone;
}

void KeywordIndex::placeTerm(std::vector<Bucket>& table, uint64_t hash, uint32_t id) {
  const std::size_t size = table.size();
  std::size_t i = bucketOf(hash, size);
  while (table[i].id != 0) i = i + 1 == size ? 0 : i + 1;
  table[i] = Bucket{static_cast<uint32_t>(hash >> 32), id + 1};
}

void KeywordIndex::placeTerms(const State& s, std::vector<Bucket>& table) {
  for (uint32_t id = 0; id < s.terms.size(); ++id) {
    const std::string_view text = termText(s, id);
    placeTerm(table, termHash(termHead(text.data(), text.size()), text.data(), text.size()), id);
  }
}

void KeywordIndex::resizeTable(State& s, std::size_t buckets) {
  std::vector<Bucket> table(std::max<std::size_t>(buckets, s.terms.size() + 1));
  placeTerms(s, table);
  s.table.take(table);
}

std::vector<KeywordIndex::Term>& KeywordIndex::ownTerms(State& s) {
  const bool copied = s.terms.mapped();
  std::vector<Term>& terms = s.terms.own();
  // While the terms are the file's, the index has no tail postings; a tail
  // a file names would lead into them.
  if (copied) {
    for (Term& t : terms) t.tail = kNone;
  }
  return terms;
}

uint32_t KeywordIndex::addTerm(State& s, std::string_view term, const TermKey& key) {
  // Linear probing stays short up to four fifths full.
  if ((s.terms.size() + 1) * 5 > s.table.size() * 4) {
    resizeTable(s, std::max<std::size_t>(64, s.table.size() * 2));
  } else if (s.table.mapped()) {
    // Placed anew rather than copied: a table from a file may have no empty
    // bucket left to place a term in.
    resizeTable(s, s.table.size());
  }
  if (s.term_text.size() + term.size() > UINT32_MAX || s.terms.size() >= kNone - 1) {
    throw std::length_error("KeywordIndex: too many terms");
  }
  const uint32_t id = static_cast<uint32_t>(s.terms.size());
  placeTerm(s.table.own(), key.hash, id);
  Term t;
  t.text = static_cast<uint32_t>(s.term_text.size());
  t.packed = static_cast<uint32_t>(packedEnd(s));
  std::vector<Term>& terms = ownTerms(s);
  makeRoom(terms);
  terms.push_back(t);
  std::vector<char>& text = s.term_text.own();
  if (text.size() + term.size() > text.capacity()) {
    text.reserve(text.size() + text.size() / 4 + term.size() + 64);
  }
  text.insert(text.end(), term.begin(), term.end());
  return id;
}

std::size_t KeywordIndex::packedEnd(const State& s) {
  return s.packed.size() < kPackedSlack ? 0 : s.packed.size() - kPackedSlack;
}

bool KeywordIndex::packedRun(const State& s, uint32_t term, std::size_t& begin, std::size_t& end) {
  // A run must lie within the postings, so that the slack's zero bytes end
  // any varint begun in it and the decoder reads nothing past the buffer.
  const std::size_t packed_end = packedEnd(s);
  begin = s.terms[term].packed;
  end = term + 1 < s.terms.size() ? s.terms[term + 1].packed : packed_end;
  if (begin < end && end <= packed_end) return true;
  begin = end = 0;
  return false;
}

template <typename Fn>
void KeywordIndex::forEachPacked(const State& s, uint32_t term, Fn&& fn) {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!packedRun(s, term, begin, end)) return;
  const uint8_t* p = s.packed.data() + begin;
  const uint8_t* const stop = s.packed.data() + end;
  const uint32_t slots = s.packed_slots;
  uint32_t slot = 0;
  uint32_t least = 0;  // the lowest slot the next posting may name
  while (p < stop) {
    const uint32_t v = getVarint(p);
    slot += v >> 1;
    // Slots rise within a run and were all there when it was packed: one
    // compare keeps a run from a file from sending its readers outside
    // their arrays, and bounds what one term adds to any page (below
    // slots * kTfMask, which the search's page sums rely on).
    if (slot - least >= slots - least) return;
    least = slot + 1;
    // Whether a frequency follows is a coin toss for a frequent word, so the
    // usual one-byte frequency is taken without a branch: the byte after a
    // posting is always readable (the next posting, or the slack at the end).
    const uint32_t more = v & 1;
    const uint32_t next = *p;
    if ((more & (next >> 7)) != 0) {
      fn(slot, std::min(getVarint(p), kTfMask - 2) + 2);
    } else {
      p += more;
      fn(slot, 1 + more * (next + 1));
    }
  }
}

template <typename Fn>
void KeywordIndex::forEachPosting(const State& s, uint32_t term, Fn&& fn) {
  forEachPacked(s, term, fn);
  for (uint32_t at = s.terms[term].tail; at < s.tail.size(); at = s.tail[at].next) {
    fn(s.tail[at].posting >> kTfBits, s.tail[at].posting & kTfMask);
  }
}

std::size_t KeywordIndex::lowerBound(const State& s, uint64_t chunk_id) {
  // Ids are read through the slots; ids out of order (a forged file's) only
  // make the answer wrong, the search ends all the same.
  const uint32_t* const by_id = s.by_id.data();
  const Slot* const slots = s.slots.data();
  const std::size_t slot_count = s.slots.size();
  std::size_t first = 0;
  std::size_t count = s.by_id.size();
  while (count > 0) {
    const std::size_t half = count / 2;
    const uint32_t slot = by_id[first + half];
    const uint64_t id = slot < slot_count ? slots[slot].chunk_id : UINT64_MAX;
    if (id < chunk_id) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

uint32_t KeywordIndex::slotOf(const State& s, uint64_t chunk_id, std::size_t& at) {
  at = lowerBound(s, chunk_id);
  if (at == s.by_id.size()) return kNone;
  const uint32_t slot = s.by_id[at];
  if (slot >= s.slots.size() || s.slots[slot].chunk_id != chunk_id) return kNone;
  return slot;
}

uint32_t KeywordIndex::pageOfSlot(const State& s, uint32_t slot) {
  const uint32_t shape = s.shapes[slot];
  if (shape == kDead || pageOf(shape) >= s.pages.size()) return kNone;
  return pageOf(shape);
}

void KeywordIndex::indexPages(State& s) {
  if (s.pages_indexed) return;
  s.page_ids.clear();
  s.free_pages.clear();
  // The file's count of live pages (at most the pages) spares the rehashes.
  s.page_ids.reserve(s.live_pages);
  const std::size_t count = s.pages.size();
  for (std::size_t g = 0; g < count; ++g) {
    const auto index = static_cast<uint32_t>(g);
    if (s.pages[g].chunks == 0) {
      s.free_pages.push_back(index);
    } else {
      s.page_ids.emplace(s.pages[g].key, index);
    }
  }
  s.live_pages = static_cast<uint32_t>(s.page_ids.size());
  s.pages_indexed = true;
}

uint32_t KeywordIndex::newSlot(State& s, uint64_t chunk_id, uint32_t length, uint64_t fingerprint,
                               uint64_t page_key) {
  if (length > kTfMask) throw std::length_error("KeywordIndex: text has too many terms");
  if (s.slots.size() >= kMaxSlots && s.dead_slots > 0) compact(s);
  if (s.slots.size() >= kMaxSlots) throw std::length_error("KeywordIndex: too many chunks");

  indexPages(s);
  std::vector<Page>& pages = s.pages.own();
  uint32_t page;
  auto found = s.page_ids.find(page_key);
  if (found != s.page_ids.end()) {
    page = found->second;
  } else {
    if (!s.free_pages.empty()) {
      page = s.free_pages.back();
      s.free_pages.pop_back();
    } else {
      // Never short of room for the chunks the slots allow (a page holds one
      // at least), but a file may claim more pages.
      if (pages.size() >= kMaxSlots) throw std::length_error("KeywordIndex: too many pages");
      page = static_cast<uint32_t>(pages.size());
      pages.emplace_back();
    }
    pages[page] = Page{page_key, 0, 0};
    s.page_ids.emplace(page_key, page);
    s.live_pages = static_cast<uint32_t>(s.page_ids.size());
  }
  pages[page].length += length;
  pages[page].chunks += 1;
  s.total_length += length;
  std::vector<Slot>& slots = s.slots.own();
  makeRoom(slots);
  slots.push_back(Slot{chunk_id, fingerprint});
  std::vector<uint32_t>& shapes = s.shapes.own();
  makeRoom(shapes);
  shapes.push_back(shapeOf(page, length));
  return static_cast<uint32_t>(slots.size() - 1);
}

void KeywordIndex::add(State& s, uint64_t chunk_id, const TextTerms& t, uint64_t page_key) {
  const uint32_t slot = newSlot(s, chunk_id, t.length, t.fingerprint, page_key);
  for (const TermCount& c : t.counts) {
    const std::string_view term = t.term(c);
    uint32_t id = findTerm(s, term, c.key);
    if (id == kNone) id = addTerm(s, term, c.key);
    Term& entry = ownTerms(s)[id];
    ++entry.df;
    makeRoom(s.tail);
    s.tail.push_back(TailPosting{(slot << kTfBits) | c.tf, entry.tail});
    entry.tail = static_cast<uint32_t>(s.tail.size() - 1);
  }
  // Ids mostly arrive in increasing order, so this is nearly always an append.
  const std::size_t at = lowerBound(s, chunk_id);
  std::vector<uint32_t>& by_id = s.by_id.own();
  makeRoom(by_id);
  by_id.insert(by_id.begin() + static_cast<std::ptrdiff_t>(at), slot);
  // Re-packing costs a pass over the whole index, so it waits until the tail
  // is a sixteenth of the packed postings: each posting is re-packed a
  // bounded number of times on average, and the tail, at 8 bytes a posting
  // against about 1.5 packed, stays a small part of the memory.
  if (s.tail.size() > std::max<uint64_t>(4096, s.packed_postings / 16)) compact(s);
}

void KeywordIndex::pack(State& s, const std::vector<uint32_t>& starts,
                        const std::vector<uint32_t>& postings) {
  // A posting takes at most two varints of 5 bytes; each term's room is made
  // before its list, so the bytes go in through a plain pointer.
  std::vector<uint8_t> packed(postings.size() * 2 + 64);
  std::vector<Term>& terms = s.terms.own();
  std::size_t used = 0;
  for (std::size_t term = 0; term < terms.size(); ++term) {
    if (used > UINT32_MAX) throw std::length_error("KeywordIndex: index too large");
    terms[term].packed = static_cast<uint32_t>(used);
    const std::size_t most = used + std::size_t{starts[term + 1] - starts[term]} * 10;
    if (most > packed.size()) packed.resize(std::max(most, packed.size() + packed.size() / 4));
    uint8_t* out = packed.data() + used;
    uint32_t previous = 0;
    for (uint32_t i = starts[term]; i < starts[term + 1]; ++i) {
      const uint32_t slot = postings[i] >> kTfBits;
      out = writePosting(out, slot - previous, postings[i] & kTfMask);
      previous = slot;
    }
    used = static_cast<std::size_t>(out - packed.data());
  }
  if (used > UINT32_MAX) throw std::length_error("KeywordIndex: index too large");
  packed.resize(used + kPackedSlack);
  std::fill(packed.begin() + static_cast<std::ptrdiff_t>(used), packed.end(), uint8_t{0});
  packed.shrink_to_fit();
  s.packed.take(packed);
  s.packed_postings = postings.size();
}

void KeywordIndex::liveSlots(const State& s, std::vector<uint32_t>& slot_map,
                             std::vector<Slot>& slots, std::vector<uint32_t>& shapes) {
  const std::size_t slot_count = s.slots.size();
  slot_map.assign(slot_count, kNone);
  slots.reserve(slot_count - s.dead_slots);
  shapes.reserve(slot_count - s.dead_slots);
  for (std::size_t i = 0; i < slot_count; ++i) {
    if (s.shapes[i] == kDead) continue;
    slot_map[i] = static_cast<uint32_t>(slots.size());
    slots.push_back(s.slots[i]);
    shapes.push_back(s.shapes[i]);
  }
}

std::vector<uint32_t> KeywordIndex::renumberedIds(const State& s,
                                                  const std::vector<uint32_t>& slot_map,
                                                  std::size_t live_slots) {
  // by_id names every live slot once; anything else (a forged file's) stops
  // the compaction before it changes anything.
  if (s.by_id.size() != live_slots) throw std::logic_error("KeywordIndex: ids and slots differ");
  std::vector<uint32_t> by_id(s.by_id.begin(), s.by_id.end());
  for (uint32_t& slot : by_id) {
    slot = slot < slot_map.size() ? slot_map[slot] : kNone;
    if (slot == kNone) throw std::logic_error("KeywordIndex: an id names no live slot");
  }
  return by_id;
}

void KeywordIndex::keepLiveTerms(const State& s, State& next, std::vector<uint32_t>& starts,
                                 std::vector<uint32_t>& kept) {
  // Terms no live chunk uses are dropped; the rest keep their order. Every
  // posting takes a byte at least, which bounds the document frequencies a
  // file may claim.
  std::size_t live_terms = 0;
  uint64_t total_df = 0;
  for (const Term& t : s.terms) {
    live_terms += t.df > 0 ? 1 : 0;
    total_df += t.df;
  }
  if (total_df > s.packed.size() + s.tail.size()) {
    throw std::logic_error("KeywordIndex: df exceeds the postings");
  }
  if (total_df > UINT32_MAX) throw std::length_error("KeywordIndex: index too large");
  next.table.own().resize(compactedTableSize(live_terms));
  starts.assign(1, 0);
  kept.clear();
  for (uint32_t id = 0; id < s.terms.size(); ++id) {
    const Term& t = s.terms[id];
    if (t.df == 0) continue;
    const std::string_view term = termText(s, id);
    const uint64_t head = termHead(term.data(), term.size());
    addTerm(next, term, TermKey{head, termHash(head, term.data(), term.size())});
    next.terms.own().back().df = t.df;
    kept.push_back(id);
    starts.push_back(starts.back() + t.df);
  }
}

std::vector<uint32_t> KeywordIndex::renumberedPostings(const State& s,
                                                       const std::vector<uint32_t>& slot_map,
                                                       const std::vector<uint32_t>& kept,
                                                       const std::vector<uint32_t>& starts) {
  std::vector<uint32_t> postings(starts.back());
  std::vector<uint32_t> newest;  // a tail list is newest first
  for (std::size_t i = 0; i < kept.size(); ++i) {
    uint32_t at = starts[i];
    auto put = [&](uint32_t slot, uint32_t tf) {
      if (slot_map[slot] == kNone) return;
      if (at == starts[i + 1]) throw std::logic_error("KeywordIndex: postings exceed df");
      postings[at++] = (slot_map[slot] << kTfBits) | tf;
    };
    forEachPacked(s, kept[i], put);
    newest.clear();
    for (uint32_t t = s.terms[kept[i]].tail; t < s.tail.size(); t = s.tail[t].next) {
      newest.push_back(s.tail[t].posting);
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) put(*it >> kTfBits, *it & kTfMask);
    if (at != starts[i + 1]) throw std::logic_error("KeywordIndex: postings fall short of df");
  }
  return postings;
}

void KeywordIndex::compact(State& s) {
  // Everything is made aside and checked first; `s` changes only at the end.
  std::vector<uint32_t> slot_map;
  std::vector<Slot> slots;
  std::vector<uint32_t> shapes;
  liveSlots(s, slot_map, slots, shapes);
  std::vector<uint32_t> by_id = renumberedIds(s, slot_map, slots.size());
  State next;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> kept;  // old term ids, by new id
  keepLiveTerms(s, next, starts, kept);
  pack(next, starts, renumberedPostings(s, slot_map, kept, starts));

  s.by_id.take(by_id);
  next.terms.own().shrink_to_fit();
  next.term_text.own().shrink_to_fit();
  s.terms.take(next.terms.own());
  s.table.take(next.table.own());
  s.term_text.take(next.term_text.own());
  s.packed.take(next.packed.own());
  s.packed_postings = next.packed_postings;
  std::vector<TailPosting>().swap(s.tail);
  s.packed_slots = static_cast<uint32_t>(slots.size());
  s.slots.take(slots);
  s.shapes.take(shapes);
  s.dead_slots = 0;
}

bool KeywordIndex::encodeTails(const State& s, TailRuns& out) {
  // Without dead slots a compaction renumbers no slot, so the packed runs
  // it makes begin with the bytes of the runs there are; what it drops
  // (terms without postings) and what it checks (the counts) are left to it.
  if (s.dead_slots != 0 || s.by_id.size() != s.slots.size()) return false;
  const auto term_count = static_cast<uint32_t>(s.terms.size());
  uint64_t total_df = 0;
  for (uint32_t t = 0; t < term_count; ++t) {
    if (s.terms[t].df == 0) return false;
    total_df += s.terms[t].df;
  }
  if (total_df != s.packed_postings + s.tail.size()) return false;
  out.terms.clear();
  out.ends.clear();
  out.bytes.clear();
  out.bytes.reserve(s.tail.size() * 2 + 64);
  std::vector<uint32_t> newest;  // a tail list is newest first
  for (uint32_t t = 0; t < term_count; ++t) {
    newest.clear();
    for (uint32_t at = s.terms[t].tail; at < s.tail.size(); at = s.tail[at].next) {
      newest.push_back(s.tail[at].posting);
    }
    if (newest.empty()) continue;
    // The first tail posting's gap is from the run's last slot, which only
    // the sum of the run's gaps gives.
    uint32_t previous = 0;
    forEachPacked(s, t, [&previous](uint32_t slot, uint32_t) { previous = slot; });
    std::size_t used = out.bytes.size();
    // At most two varints of 5 bytes a posting.
    out.bytes.resize(used + newest.size() * 10);
    uint8_t* const begin = out.bytes.data();
    uint8_t* p = begin + used;
    for (auto it = newest.rbegin(); it != newest.rend(); ++it) {
      const uint32_t slot = *it >> kTfBits;
      p = writePosting(p, slot - previous, *it & kTfMask);
      previous = slot;
    }
    used = static_cast<std::size_t>(p - begin);
    if (used > UINT32_MAX) throw std::length_error("KeywordIndex: index too large");
    out.bytes.resize(used);
    out.terms.push_back(t);
    out.ends.push_back(static_cast<uint32_t>(used));
  }
  return true;
}

bool KeywordIndex::insert(uint64_t chunk_id, std::string_view text, uint32_t doc_id,
                          uint32_t page_number) {
  TextTerms t;
  countTerms(text, t);
  std::unique_lock lock(mu_);
  std::size_t at = 0;
  if (slotOf(state_, chunk_id, at) != kNone) return false;
  if (state_.by_id.size() >= capacity_) throw std::length_error("KeywordIndex: too many chunks");
  add(state_, chunk_id, t, pageKey(doc_id, page_number));
  return true;
}

bool KeywordIndex::full() const {
  std::shared_lock lock(mu_);
  return state_.by_id.size() >= capacity_;
}

void KeywordIndex::setCapacity(std::size_t chunks) {
  std::unique_lock lock(mu_);
  capacity_ = std::min(chunks, kMaxChunks);
}

bool KeywordIndex::remove(uint64_t chunk_id, std::string_view text) {
  TextTerms t;
  countTerms(text, t);
  std::unique_lock lock(mu_);
  State& s = state_;
  std::size_t at = 0;
  const uint32_t slot = slotOf(s, chunk_id, at);
  if (slot == kNone) return false;
  const uint32_t shape = s.shapes[slot];
  const uint32_t page_index = pageOfSlot(s, slot);
  // Only a forged file names a dead slot or a page past the pages.
  if (page_index == kNone) throw std::logic_error("KeywordIndex: chunk without a page");

  // Check everything before touching anything, so a text that does not match
  // leaves the index as it was. The fingerprint stands in for finding each
  // posting, which would mean decoding every list the text touches.
  if (lengthOf(shape) != t.length || s.slots[slot].fingerprint != t.fingerprint) {
    throw std::logic_error("KeywordIndex: removed text differs");
  }
  std::vector<uint32_t> ids;
  ids.reserve(t.counts.size());
  for (const TermCount& c : t.counts) {
    const uint32_t id = findTerm(s, t.term(c), c.key);
    if (id == kNone || s.terms[id].df == 0)
      throw std::logic_error("KeywordIndex: removed text differs");
    ids.push_back(id);
  }

  std::vector<Term>& terms = ownTerms(s);
  for (const uint32_t id : ids) --terms[id].df;
  indexPages(s);
  Page& page = s.pages.own()[page_index];
  page.length -= t.length;
  if (--page.chunks == 0) {
    s.page_ids.erase(page.key);
    s.free_pages.push_back(page_index);
    s.live_pages = static_cast<uint32_t>(s.page_ids.size());
  }
  s.total_length -= t.length;
  s.shapes.own()[slot] = kDead;
  ++s.dead_slots;
  std::vector<uint32_t>& by_id = s.by_id.own();
  by_id.erase(by_id.begin() + static_cast<std::ptrdiff_t>(at));
  // Dead postings still cost memory and search time.
  if (s.dead_slots > 64 && s.dead_slots * 4 > s.slots.size()) compact(s);
  return true;
}

// One rebuild's private state: the fresh index, filled one stored chunk at a
// time, and what the texts' words and terms have become so far.
class KeywordIndex::RebuildPass {
 public:
  explicit RebuildPass(std::size_t expected)
      // About 65 bytes a chunk on manual pages; a little over that spares
      // the copy of a doubling near the end, and untouched room costs no
      // memory.
      : lists_(expected * 80) {
    fresh_.slots.own().reserve(expected);
    fresh_.shapes.own().reserve(expected);
    ids_.reserve(expected);
  }

  // Indexes the chunk's text under the next slot.
  void addChunk(const ChunkNode& c) {
    const auto slot = static_cast<uint32_t>(fresh_.slots.size());
    const KeywordTokenizer::Words text =
        tokenizer_.findWords(std::string_view(c.text, strnlen(c.text, sizeof c.text)));
    const std::size_t distinct = countWords(text, slot + 1);
    uint64_t fingerprint = 0;
    auto length = static_cast<uint32_t>(text.count);
    for (std::size_t i = 0; i < distinct; ++i) {
      const uint32_t entry = text_terms_[i];
      Seen& term = seen_[entry];
      if (entry == 0) {
        length -= term.tf;
        continue;
      }
      fingerprint += termFingerprint(term.hash, term.tf);
      lists_.add(term.list, slot, term.tf);
    }
    newSlot(fresh_, c.id, length, fingerprint, pageKey(c.doc_id, c.page_number));
    ids_.emplace_back(c.id, slot);
  }

  // The finished index: ids ordered, postings packed, arrays trimmed.
  State& finish() {
    orderIds();
    packLists();
    std::vector<Term>& terms = fresh_.terms.own();
    // Growth by doubling may have left the table mostly empty.
    if (fresh_.table.size() > terms.size() * 2 + 64) {
      resizeTable(fresh_, terms.size() * 5 / 3 + 64);
    }
    fresh_.term_text.own().shrink_to_fit();
    terms.shrink_to_fit();
    return fresh_;
  }

 private:
  // Per term id plus one, the last slot (plus one) whose text used it and
  // its frequency there: a text's terms are counted without sorting or
  // copying them. Also the term's hash, which the text's fingerprint adds
  // up, and its postings. Entry 0 takes the dropped words, so that a word
  // costs no branch on whether it counts.
  struct Seen {
    uint32_t slot = 0;
    uint32_t tf = 0;
    uint64_t hash = 0;
    PostingLists::List list;
  };

  // Counts the text's words into their seen entries, each distinct one
  // listed once in text_terms_; returns how many are listed. `mark` stands
  // for this text in Seen::slot.
  std::size_t countWords(const KeywordTokenizer::Words& text, uint32_t mark) {
    std::size_t distinct = 0;
    Seen* known = seen_.data();
    for (std::size_t i = 0; i < text.count; ++i) {
      char* const w = text.folded + text.starts[i];
      const std::size_t n = text.ends[i] - text.starts[i];
      const uint64_t head = KeywordTokenizer::headOf(w, n);
      // Bytes 8 to 15; 0 for a shorter word, whose bytes 8 on are not its own.
      const uint64_t second =
          KeywordTokenizer::headOf(w + 8, n - 8) & (uint64_t{0} - uint64_t{n > 8});
      uint32_t* added = nullptr;
      uint32_t entry = words_.find(w, n, head, second, added);
      if (added != nullptr) {
        entry = entryOfNewWord(w, n, head);
        *added = entry;
        known = seen_.data();
      }
      Seen& last = known[entry];
      const uint32_t repeat = last.slot == mark ? 1 : 0;
      last.tf = (last.tf & (0u - repeat)) + 1;
      last.slot = mark;
      text_terms_[distinct] = entry;
      distinct += 1 - repeat;
    }
    return distinct;
  }

  // The seen entry of a word met for the first time (0 for a dropped word),
  // its term added to the index if new. The word may change in place.
  uint32_t entryOfNewWord(char* w, std::size_t n, uint64_t head) {
    if (!KeywordTokenizer::wordToTerm(w, n, head)) return 0;
    const std::string_view term(w, n);
    const TermKey key{head, termHash(head, w, n)};
    uint32_t id = findTerm(fresh_, term, key);
    if (id == kNone) {
      id = addTerm(fresh_, term, key);
      seen_.push_back(Seen{0, 0, key.hash, {}});
    }
    return id + 1;
  }

  void orderIds() {
    std::sort(ids_.begin(), ids_.end());
    std::vector<uint32_t> by_id(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) by_id[i] = ids_[i].second;
    std::vector<std::pair<uint64_t, uint32_t>>().swap(ids_);
    fresh_.by_id.take(by_id);
  }

  // Every term's postings, in term id order, into one packed array.
  void packLists() {
    uint64_t total = 0;
    for (std::size_t entry = 1; entry < seen_.size(); ++entry) total += seen_[entry].list.bytes;
    if (total > UINT32_MAX) throw std::length_error("KeywordIndex: index too large");
    std::vector<uint8_t> packed(total + kPackedSlack);
    uint8_t* out = packed.data();
    std::size_t postings = 0;
    std::vector<Term>& terms = fresh_.terms.own();
    for (std::size_t entry = 1; entry < seen_.size(); ++entry) {
      Term& term = terms[entry - 1];
      term.packed = static_cast<uint32_t>(out - packed.data());
      term.df = seen_[entry].list.df;
      postings += term.df;
      out = lists_.copy(seen_[entry].list, out);
    }
    std::memset(out, 0, kPackedSlack);
    fresh_.packed.take(packed);
    fresh_.packed_postings = postings;
    fresh_.packed_slots = static_cast<uint32_t>(fresh_.slots.size());
  }

  State fresh_;
  // (chunk id, slot), sorted by id once every chunk is in.
  std::vector<std::pair<uint64_t, uint32_t>> ids_;
  PostingLists lists_;
  std::vector<Seen> seen_ = std::vector<Seen>(1);
  // A text's distinct terms, as seen entries; a stored text has at most 256
  // words.
  std::array<uint32_t, 512> text_terms_{};
  KeywordTokenizer tokenizer_;
  WordCache words_;
};

void KeywordIndex::rebuild(const ChunkStore& chunks) {
  RebuildPass pass(chunks.size());
  // The pass is private to this call, so filling it under the chunk store's
  // lock takes no second lock.
  chunks.forEach([&](const ChunkNode& c) { pass.addChunk(c); });
  State& fresh = pass.finish();
  std::unique_lock lock(mu_);
  std::swap(state_, fresh);
}

KeywordHits KeywordIndex::search(std::string_view query, int32_t depth, const Bm25Params& params,
                                 const std::unordered_set<uint64_t>* allowed,
                                 const std::vector<uint64_t>& page_probes,
                                 int32_t best_pages) const {
  TextTerms q;
  countTerms(query, q);
  // Scores add up term by term; a fixed term order makes them independent of
  // hashing.
  std::sort(q.counts.begin(), q.counts.end(),
            [&](const TermCount& a, const TermCount& b) { return q.term(a) < q.term(b); });

  KeywordHits hits;
  std::shared_lock lock(mu_);
  const State& s = state_;
  if (s.by_id.empty() || q.counts.empty()) return hits;

  thread_local SearchScratch scratch;
  scratch.fit(s.slots.size(), s.pages.size());
  // Whatever way this search ends, the next one finds the buffers zeroed.
  struct Clear {
    SearchScratch& scratch;
    ~Clear() { scratch.clear(); }
  } clear{scratch};

  std::vector<TermPages> term_runs;
  scoreTerms(s, q, params, scratch, term_runs);
  keepBestChunks(s, scratch, depth, allowed, hits.chunks);
  if (best_pages > 0) {
    listBestPages(s, scratch, term_runs, params, best_pages, hits);
    // Every page is scored: the chunks asked about only read theirs.
    const float* const page_score = scratch.page_score.data();
    const auto read = [&](uint64_t id) {
      std::size_t at = 0;
      const uint32_t slot = slotOf(s, id, at);
      const uint32_t page = slot == kNone ? kNone : pageOfSlot(s, slot);
      if (page != kNone) hits.page_scores[id] = page_score[page];
    };
    for (const auto& hit : hits.chunks) read(hit.first);
    for (const uint64_t id : page_probes) read(id);
  } else {
    scoreAskedPages(s, scratch, term_runs, params, page_probes, hits);
  }
  return hits;
}

uint32_t KeywordIndex::shapeLimit(const State& s) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.pages.size()} << kLengthBits, kDead));
}

void KeywordIndex::scoreTerms(const State& s, const TextTerms& q, const Bm25Params& params,
                              SearchScratch& scratch, std::vector<TermPages>& term_runs) {
  const std::size_t n = s.by_id.size();
  const std::size_t page_count = s.live_pages;
  const double average = static_cast<double>(s.total_length) / static_cast<double>(n);
  // Locals, not the thread's buffers, in the loop over the postings: the
  // compiler keeps them in registers.
  const uint32_t* const shapes = s.shapes.data();
  const uint32_t shape_limit = shapeLimit(s);
  float* const chunk_score = scratch.chunk_score.data();
  uint32_t* const touched = scratch.touched.data();
  uint32_t* const page_tf = scratch.page_tf.data();
  uint32_t* const term_pages = scratch.term_pages.data();
  std::size_t touched_count = 0;
  const PassageSaturation passage(average, params);
  for (const TermCount& c : q.counts) {
    const uint32_t id = findTerm(s, q.term(c), c.key);
    if (id == kNone || s.terms[id].df == 0) continue;
    // A df above the chunk count (a file's) would make the weight negative,
    // and a score could come back to zero and be listed twice.
    const float w = idf(n, std::min<std::size_t>(s.terms[id].df, n));
    std::size_t page_count_of_term = 0;
    forEachPosting(s, id, [&](uint32_t slot, uint32_t tf) {
      const uint32_t shape = shapes[slot];
      if (shape >= shape_limit) return;
      // Whether a chunk or page is met for the first time is close to a coin
      // toss for a frequent term, so the lists grow without a branch: the
      // entry is always written and kept only when it is new.
      const float score = chunk_score[slot];
      touched[touched_count] = slot;
      touched_count += score == 0.0f;
      chunk_score[slot] = score + w * passage(tf, lengthOf(shape));
      const uint32_t page = pageOf(shape);
      const uint32_t page_terms = page_tf[page];
      term_pages[page_count_of_term] = page;
      page_count_of_term += page_terms == 0;
      page_tf[page] = page_terms + tf;
    });
    scratch.touched_count = touched_count;
    scratch.term_page_count = page_count_of_term;
    const std::size_t begin = scratch.page_log.size();
    for (std::size_t i = 0; i < page_count_of_term; ++i) {
      const uint32_t page = term_pages[i];
      scratch.page_log.push_back((uint64_t{page} << 32) | page_tf[page]);
      page_tf[page] = 0;
    }
    scratch.term_page_count = 0;
    term_runs.push_back(
        TermPages{idf(page_count, page_count_of_term), begin, scratch.page_log.size()});
  }
}

void KeywordIndex::keepBestChunks(const State& s, const SearchScratch& scratch, int32_t depth,
                                  const std::unordered_set<uint64_t>* allowed,
                                  std::vector<std::pair<uint64_t, float>>& best) {
  // The `depth` best in a heap whose front is the worst kept: most chunks
  // fall below it on their score alone, without a look at their id.
  const std::size_t touched_count = scratch.touched_count;
  const std::size_t keep = depth > 0 ? std::min(touched_count, static_cast<std::size_t>(depth)) : 0;
  auto better = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const uint32_t* const touched = scratch.touched.data();
  const float* const chunk_score = scratch.chunk_score.data();
  best.reserve(keep);
  for (std::size_t i = 0; keep > 0 && i < touched_count; ++i) {
    const uint32_t slot = touched[i];
    const float score = chunk_score[slot];
    const bool full = best.size() == keep;
    if (full && score < best.front().second) continue;
    const std::pair<uint64_t, float> hit(s.slots[slot].chunk_id, score);
    if (full && !better(hit, best.front())) continue;
    if (allowed != nullptr && allowed->count(hit.first) == 0) continue;
    if (full) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = hit;
    } else {
      best.push_back(hit);
    }
    std::push_heap(best.begin(), best.end(), better);
  }
  std::sort_heap(best.begin(), best.end(), better);
}

void KeywordIndex::listBestPages(const State& s, SearchScratch& scratch,
                                 const std::vector<TermPages>& term_runs, const Bm25Params& params,
                                 int32_t best_pages, KeywordHits& hits) {
  const double page_average =
      static_cast<double>(s.total_length) / static_cast<double>(s.live_pages);
  uint32_t* const page_tf = scratch.page_tf.data();
  float* const page_score = scratch.page_score.data();
  // Every page that holds a query term, in term order as below; the log
  // holds each once per term, so this costs what the postings did.
  for (const TermPages& run : term_runs) {
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const auto page = static_cast<uint32_t>(scratch.page_log[i] >> 32);
      if (page_tf[page] == 0) {
        page_tf[page] = 1;
        scratch.marked_pages.push_back(page);
      }
      const auto tf = static_cast<uint32_t>(scratch.page_log[i]);
      page_score[page] += run.weight * saturate(tf, s.pages[page].length, page_average, params);
    }
  }
  std::vector<std::pair<uint32_t, float>> ranked;  // (page, score)
  ranked.reserve(scratch.marked_pages.size());
  for (const uint32_t page : scratch.marked_pages) {
    if (page_score[page] > 0.0f) ranked.emplace_back(page, page_score[page]);
  }
  const std::size_t wanted = std::min(ranked.size(), static_cast<std::size_t>(best_pages));
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted),
                    ranked.end(), [&](const auto& a, const auto& b) {
                      if (a.second != b.second) return a.second > b.second;
                      return s.pages[a.first].key < s.pages[b.first].key;
                    });
  ranked.resize(wanted);
  for (const auto& [page, score] : ranked) hits.best_pages.emplace_back(s.pages[page].key, score);
  if (ranked.empty()) return;
  // Their chunks, from one pass over the slots' shapes (four bytes a
  // chunk): the index keeps no list per page, and only a few are asked for.
  const uint32_t* const shapes = s.shapes.data();
  const uint32_t shape_limit = shapeLimit(s);
  for (std::size_t slot = 0; slot < s.slots.size(); ++slot) {
    const uint32_t shape = shapes[slot];
    if (shape >= shape_limit) continue;
    const uint32_t page = pageOf(shape);
    for (const auto& best : ranked) {
      if (page == best.first) {
        hits.best_page_chunks.push_back(s.slots[slot].chunk_id);
        break;
      }
    }
  }
}

void KeywordIndex::scoreAskedPages(const State& s, SearchScratch& scratch,
                                   const std::vector<TermPages>& term_runs,
                                   const Bm25Params& params,
                                   const std::vector<uint64_t>& page_probes, KeywordHits& hits) {
  // Page scores only for the pages asked about: the kept chunks' and the
  // probes'. They are marked, then each term's run adds to the marked ones,
  // in term order as a whole-index pass would.
  const double page_average =
      static_cast<double>(s.total_length) / static_cast<double>(s.live_pages);
  uint32_t* const page_tf = scratch.page_tf.data();
  float* const page_score = scratch.page_score.data();
  std::vector<std::pair<uint64_t, uint32_t>> asked;  // (chunk id, page)
  auto ask = [&](uint64_t id) {
    std::size_t at = 0;
    const uint32_t slot = slotOf(s, id, at);
    if (slot == kNone) return;
    const uint32_t page = pageOfSlot(s, slot);
    if (page == kNone) return;
    asked.emplace_back(id, page);
    if (page_tf[page] != 0) return;
    page_tf[page] = 1;
    scratch.marked_pages.push_back(page);
  };
  for (const auto& hit : hits.chunks) ask(hit.first);
  for (const uint64_t id : page_probes) ask(id);
  for (const TermPages& run : term_runs) {
    for (std::size_t i = run.begin; i < run.end; ++i) {
      const auto page = static_cast<uint32_t>(scratch.page_log[i] >> 32);
      if (page_tf[page] == 0) continue;
      const auto tf = static_cast<uint32_t>(scratch.page_log[i]);
      page_score[page] += run.weight * saturate(tf, s.pages[page].length, page_average, params);
    }
  }
  for (const auto& [id, page] : asked) hits.page_scores[id] = page_score[page];
}

std::size_t KeywordIndex::size() const {
  std::shared_lock lock(mu_);
  return state_.by_id.size();
}

std::vector<KeywordIndex::TermStats> KeywordIndex::termStats(std::string_view text,
                                                             double& average_length) const {
  TextTerms t;
  countTerms(text, t);
  std::vector<TermStats> out(t.counts.size());
  std::shared_lock lock(mu_);
  const State& s = state_;
  const std::size_t n = s.by_id.size();
  average_length = n == 0 ? 0.0 : static_cast<double>(s.total_length) / static_cast<double>(n);
  for (std::size_t i = 0; i < t.counts.size(); ++i) {
    const TermCount& c = t.counts[i];
    TermStats& stats = out[i];
    stats.term = std::string(t.term(c));
    stats.tf = c.tf;
    const uint32_t id = n == 0 ? kNone : findTerm(s, t.term(c), c.key);
    if (id == kNone) continue;
    // Bounded by the chunk count as in search(): a file's df may exceed it.
    stats.df = static_cast<uint32_t>(std::min<std::size_t>(s.terms[id].df, n));
    stats.idf = stats.df == 0 ? 0.0f : idf(n, stats.df);
  }
  return out;
}

std::vector<KeywordIndex::ChunkPlace> KeywordIndex::places() const {
  std::shared_lock lock(mu_);
  const State& s = state_;
  std::vector<ChunkPlace> out;
  out.reserve(s.by_id.size());
  for (const uint32_t slot : s.by_id) {
    if (slot >= s.slots.size()) continue;
    const uint32_t page = pageOfSlot(s, slot);
    if (page == kNone) continue;
    const uint64_t key = s.pages[page].key;
    out.push_back(
        {s.slots[slot].chunk_id, static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)});
  }
  return out;
}

KeywordSnapshot KeywordIndex::snapshot() const {
  std::shared_lock lock(mu_);
  const State& s = state_;
  KeywordSnapshot snap;
  for (uint32_t id = 0; id < s.terms.size(); ++id) {
    const Term& t = s.terms[id];
    if (t.df == 0) continue;
    auto& list = snap.postings[std::string(termText(s, id))];
    forEachPosting(s, id, [&](uint32_t slot, uint32_t tf) {
      if (s.shapes[slot] != kDead) list.emplace_back(s.slots[slot].chunk_id, tf);
    });
    std::sort(list.begin(), list.end());
  }
  for (const uint32_t slot : s.by_id) {
    if (slot >= s.slots.size()) continue;
    const uint32_t page = pageOfSlot(s, slot);
    if (page == kNone) continue;
    snap.chunks[s.slots[slot].chunk_id] = {s.pages[page].key, lengthOf(s.shapes[slot])};
  }
  // The live pages are those with chunks; page_ids, which holds the same,
  // is not made until a change needs it.
  for (const Page& page : s.pages) {
    if (page.chunks > 0) snap.pages[page.key] = {page.length, page.chunks};
  }
  snap.total_length = s.total_length;
  return snap;
}

uint64_t KeywordIndex::stamp() const {
  std::shared_lock lock(mu_);
  return state_.stamp;
}

std::size_t KeywordIndex::memoryBytes() const {
  std::shared_lock lock(mu_);
  const State& s = state_;
  // A hash node holds its value, a next pointer and a cached hash; each
  // bucket is one pointer. What is still read from the mapped file counts
  // for nothing: the page cache holds it, and can drop it.
  constexpr std::size_t kNodeOverhead = 2 * sizeof(void*);
  std::size_t bytes = sizeof(State);
  bytes += s.terms.ownedBytes() + s.table.ownedBytes();
  bytes += s.term_text.ownedBytes() + s.packed.ownedBytes();
  bytes += s.tail.capacity() * sizeof(TailPosting);
  bytes += s.slots.ownedBytes() + s.shapes.ownedBytes();
  bytes += s.by_id.ownedBytes();
  bytes += s.page_ids.bucket_count() * sizeof(void*) +
           s.page_ids.size() * (sizeof(std::pair<const uint64_t, uint32_t>) + kNodeOverhead);
  bytes += s.pages.ownedBytes() + s.free_pages.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace tessark
