/*
 * Stores chunks as a records file, a texts file and a vectors file, with an optional tail file
 * holding changes made since that base was saved. Opening checks that the files belong together by
 * their stamps and counts, then points into their payloads; chunks are assembled from those
 * pointers on request. A record index runs through the base first and then the tail, and a tail
 * record replaces the base record of the same id. Lookups are binary searches, so records must be
 * written in ascending id order. The writers lay out each payload in exactly the order the open
 * functions take it apart.
 */
#include "storage/chunk_files.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "util/component_file.h"
#include "util/log.h"

namespace tessark {

namespace {

// One bit per record, rounded up to whole words: 64 records need 1 word, 65 need 2, none need 0.
uint64_t goneWords(uint64_t records) { return (records + 63) / 64; }

// Whether the record's text lies inside a text section of `text_bytes` and
// fits a chunk.
bool textFits(const ChunkRecord& r, uint64_t text_bytes) {
  // The offset is compared first so that the subtraction cannot wrap. In a section of 100 bytes,
  // offset 90 with length 10 fits and length 11 does not. The length stays strictly below the
  // field size to leave room for the terminating zero.
  return r.text_length < sizeof(ChunkNode::text) && r.text_offset <= text_bytes &&
         r.text_length <= text_bytes - r.text_offset;
}

// The full check of a run of records: ids ascending, texts in their section,
// rows in the vector file, known flags. The index of the first fault and
// its reason, or null.
const char* checkRecords(const ChunkRecord* list, uint64_t count, uint64_t text_bytes,
                         uint32_t rows, uint64_t& at) {
  // Starting from 0 with a <= test refuses id 0 as well as duplicates and descending ids.
  uint64_t previous = 0;
  for (at = 0; at < count; ++at) {
    const ChunkRecord& r = list[at];
    if (r.id <= previous) return "ids not ascending";
    if (!textFits(r, text_bytes)) return "text out of range";
    if (r.vector_row >= rows) return "vector row out of range";
    if (r.flags & ~ChunkFiles::kKnownFlags) return "unknown flags";
    previous = r.id;
  }
  return nullptr;
}

const ChunkRecord* findIn(const ChunkRecord* begin, std::size_t count, uint64_t id) {
  const ChunkRecord* end = begin + count;
  // Needs the run sorted by id. An id that is absent, or an empty run, gives null.
  const ChunkRecord* at =
      std::lower_bound(begin, end, id, [](const ChunkRecord& r, uint64_t v) { return r.id < v; });
  return at != end && at->id == id ? at : nullptr;
}

}  // namespace

EnvelopeResult ChunkFiles::open(const std::string& records_path, const std::string& texts_path,
                                const std::string& vectors_path, const char* component, bool full) {
  Envelope records;
  EnvelopeResult result =
      openEnvelope(records_path, component, kRecordMagic, kVersion, full, records);
  // Missing records are reported as missing, whereas a missing companion file is refused below,
  // because records without their texts or vectors are unusable.
  if (result != EnvelopeResult::kOk) return result;
  Envelope texts;
  result = openEnvelope(texts_path, component, kTextMagic, kVersion, full, texts);
  const auto missing = [&](const std::string& path) {
    logError(component, "Missing %s beside %s", path.c_str(), records_path.c_str());
    return EnvelopeResult::kRefused;
  };
  if (result == EnvelopeResult::kMissing) return missing(texts_path);
  if (result != EnvelopeResult::kOk) return result;
  const uint64_t base_stamp = records.header.fields[kEnvelopeStampField];
  if (texts.header.fields[kEnvelopeStampField] != base_stamp) {
    logError(component, "Corrupt file %s: not saved with the text file beside it",
             records_path.c_str());
    return EnvelopeResult::kRefused;
  }
  const auto corrupt = [&](const std::string& path, const char* why, uint64_t at) {
    logError(component, "Corrupt file %s: %s (record %llu)", path.c_str(), why,
             static_cast<unsigned long long>(at));
    return EnvelopeResult::kRefused;
  };
  const uint64_t count = records.header.fields[0];
  // The division bounds the count first, so the multiplication after it cannot overflow and pass
  // by wrapping round.
  if (count > records.payload_bytes / sizeof(ChunkRecord) ||
      records.payload_bytes != count * sizeof(ChunkRecord)) {
    return corrupt(records_path, "record count disagrees with the file size", 0);
  }
  if (texts.header.fields[0] != texts.payload_bytes) {
    logError(component, "Corrupt file %s: text size disagrees", texts_path.c_str());
    return EnvelopeResult::kRefused;
  }

  // Everything is built in a separate object and moved into this one only at the end, so an open
  // that fails leaves the current contents as they were.
  ChunkFiles next;
  next.records_file_ = std::move(records);
  next.texts_file_ = std::move(texts);
  next.base_records_ = reinterpret_cast<const ChunkRecord*>(next.records_file_.payload);
  next.base_texts_ = reinterpret_cast<const char*>(next.texts_file_.payload);
  next.base_text_bytes_ = next.texts_file_.payload_bytes;
  next.base_count_ = static_cast<std::size_t>(count);
  const std::string tail_path = tailPathOf(records_path);
  result = next.openTail(tail_path, component, full);
  // A missing tail is normal and means the base stands alone; only a refused one stops the open.
  if (result == EnvelopeResult::kRefused) return result;

  result = next.vectors_.open(vectors_path, records_path, next.stamp(), component, full);
  if (result == EnvelopeResult::kMissing) return missing(vectors_path);
  if (result != EnvelopeResult::kOk) return result;
  // The records are most of what an open would otherwise read: they are
  // checked where they are read (see text() and embedding()), and here only
  // for a full check.
  if (full) {
    // The row count comes from the vectors file, so this check has to follow its opening.
    const uint32_t rows = next.vectors_.rows();
    uint64_t at = 0;
    if (const char* why =
            checkRecords(next.base_records_, count, next.base_text_bytes_, rows, at)) {
      return corrupt(records_path, why, at);
    }
    // The tail is checked as a run of its own, against its own text section: its ids ascend within
    // it but may repeat ids of the base.
    if (const char* why =
            checkRecords(next.tail_records_, next.tail_count_, next.tail_text_bytes_, rows, at)) {
      return corrupt(tail_path, why, at);
    }
  }
  *this = std::move(next);
  return EnvelopeResult::kOk;
}

EnvelopeResult ChunkFiles::openTail(const std::string& tail_path, const char* component,
                                    bool full) {
  Envelope tail;
  const EnvelopeResult result =
      openEnvelope(tail_path, component, kTailMagic, kVersion, full, tail);
  if (result != EnvelopeResult::kOk) return result;
  // A tail of an earlier base is what a full save left behind: not ours.
  if (tail.header.fields[2] != baseStamp() || tail.header.fields[1] != base_count_) {
    return EnvelopeResult::kMissing;
  }
  const uint64_t count = tail.header.fields[0];
  // The payload holds the gone bits, then the records, then the texts. The bitmap is sized by the
  // base, so with 100 base records it takes 2 words and the tail's records start at byte 16.
  const uint64_t gone_bytes = goneWords(base_count_) * sizeof(uint64_t);
  // The first test keeps the subtraction from wrapping, and dividing avoids an overflow from a
  // huge count. What is left after the records is the text section, so no exact size is demanded
  // here.
  if (tail.payload_bytes < gone_bytes ||
      count > (tail.payload_bytes - gone_bytes) / sizeof(ChunkRecord)) {
    logError(component, "Corrupt file %s: record count disagrees with the file size",
             tail_path.c_str());
    return EnvelopeResult::kRefused;
  }
  // Members change only after the checks, so a tail that is missing, stale or refused leaves no
  // half-set pointers.
  tail_file_ = std::move(tail);
  const uint8_t* at = tail_file_.payload;
  tail_gone_ = reinterpret_cast<const uint64_t*>(at);
  tail_records_ = reinterpret_cast<const ChunkRecord*>(at + gone_bytes);
  tail_count_ = static_cast<std::size_t>(count);
  tail_texts_ = reinterpret_cast<const char*>(at + gone_bytes + count * sizeof(ChunkRecord));
  tail_text_bytes_ = tail_file_.payload_bytes - gone_bytes - count * sizeof(ChunkRecord);
  return EnvelopeResult::kOk;
}

std::string_view ChunkFiles::text(std::size_t i) const {
  const bool in_base = i < base_count_;
  const ChunkRecord& r = record(i);
  // Offsets count from the start of the record's own section, so base and tail need different
  // limits. A record that fails reads as empty text, since a quick open has not checked it.
  if (!textFits(r, in_base ? base_text_bytes_ : tail_text_bytes_)) return {};
  return {(in_base ? base_texts_ : tail_texts_) + r.text_offset, r.text_length};
}

const float* ChunkFiles::embedding(std::size_t i) const {
  static const float kNoRow[kEmbeddingDim] = {};
  const uint32_t row = record(i).vector_row;
  // A row outside the vectors file yields a shared array of zeros, so callers can always copy a
  // full embedding.
  return row < vectors_.rows() ? vectors_.row(row) : kNoRow;
}

int64_t ChunkFiles::find(uint64_t id) const {
  // The tail first: a record there replaces the base's of the same id.
  if (const ChunkRecord* r = findIn(tail_records_, tail_count_, id)) {
    // Tail positions follow the base: position 3 behind 100 base records is index 103. The gone
    // bits are not consulted here, so a base record marked gone is still found.
    return static_cast<int64_t>(base_count_) + (r - tail_records_);
  }
  const ChunkRecord* r = findIn(base_records_, base_count_, id);
  return r != nullptr ? r - base_records_ : -1;
}

std::vector<uint64_t> ChunkFiles::goneRecords() const {
  // Covers base and tail in one bitmap, all bits clear at first; without a tail nothing is gone.
  std::vector<uint64_t> gone(goneWords(size()), 0);
  if (tail_gone_ == nullptr) return gone;
  const std::size_t words = goneWords(base_count_);
  // Whole words are copied, so the last may carry surplus bits. With 70 base records it keeps only
  // its low 6 bits, mask 63. A multiple of 64 must skip the masking, as its mask would be 0 and
  // clear a full word.
  std::memcpy(gone.data(), tail_gone_, words * sizeof(uint64_t));
  // Bits past the base's records would name the tail's.
  if (base_count_ % 64 != 0) gone[words - 1] &= (uint64_t{1} << (base_count_ % 64)) - 1;
  // Base records superseded by the tail are marked too, so that a walk over all indexes does not
  // meet the same id twice. Base position 70 sets bit 6 of word 1.
  for (std::size_t i = 0; i < tail_count_; ++i) {
    if (const ChunkRecord* r = findIn(base_records_, base_count_, tail_records_[i].id)) {
      const auto at = static_cast<std::size_t>(r - base_records_);
      gone[at / 64] |= uint64_t{1} << (at % 64);
    }
  }
  return gone;
}

void ChunkFiles::assemble(std::size_t i, ChunkNode& out) const {
  const ChunkRecord& r = record(i);
  out.id = r.id;
  const std::string_view t = text(i);
  // Clearing the whole field supplies the terminator and removes bytes of whatever the caller's
  // node held before.
  std::memset(out.text, 0, sizeof out.text);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!t.empty()) std::memcpy(out.text, t.data(), t.size());
  std::memcpy(out.embedding, embedding(i), kEmbeddingBytes);
  out.doc_id = r.doc_id;
  out.page_number = r.page_number;
  out.insert_timestamp = r.insert_timestamp;
  // The checksums are carried over as stored; nothing is verified against them here.
  out.text_crc = r.text_crc;
  out.embedding_crc = r.embedding_crc;
  out.place_crc = r.place_crc;
  out.flags = r.flags & kKnownFlags;
  std::memset(out.reserved, 0, sizeof out.reserved);
}

ChunkFiles::Source ChunkFiles::sourceOf(const ChunkNode& node, uint32_t vector_row) {
  Source s;
  // Zeroes any padding as well, so that no stray memory reaches the file. The text offset and
  // length stay 0 until writeRecords() fills them in.
  std::memset(&s.record, 0, sizeof s.record);
  s.record.id = node.id;
  s.record.doc_id = node.doc_id;
  s.record.page_number = node.page_number;
  s.record.insert_timestamp = node.insert_timestamp;
  s.record.vector_row = vector_row;
  s.record.flags = node.flags & kKnownFlags;
  s.record.text_crc = node.text_crc;
  s.record.embedding_crc = node.embedding_crc;
  s.record.place_crc = node.place_crc;
  // A view into the node, not a copy: the node must stay alive and unchanged until the source has
  // been written.
  s.text = std::string_view(node.text, strnlen(node.text, sizeof node.text - 1));
  return s;
}

uint64_t ChunkFiles::textBytes(const std::vector<Source>& chunks) {
  uint64_t bytes = 0;
  for (const Source& c : chunks) bytes += c.text.size();
  return bytes;
}

void ChunkFiles::writeRecords(EnvelopeWriter& w, const std::vector<Source>& chunks) {
  uint64_t offset = 0;
  for (const Source& c : chunks) {
    ChunkRecord r = c.record;
    // Offsets are running sums, so texts of 5, 0 and 7 bytes get offsets 0, 5 and 5. The caller
    // must write the texts in this same order with nothing between them. The records are not
    // sorted here, so the chunks must already ascend by id.
    r.text_offset = offset;
    r.text_length = static_cast<uint16_t>(c.text.size());
    offset += c.text.size();
    w.writeValue(r);
  }
}

bool ChunkFiles::write(const std::string& records_path, const std::string& texts_path,
                       const std::vector<Source>& chunks, uint64_t stamp, const char* component) {
  const uint64_t text_bytes = textBytes(chunks);
  // The texts are saved before the records, and a failure here leaves the records file untouched.
  // If only the texts get replaced, the differing stamps make open() refuse the pair, provided
  // each save uses a new stamp.
  const bool texts_ok =
      saveComponentFile(texts_path, SaveLines{component, ""}, [&](FileWriter& out) {
        // The size is given twice, as the payload length and as the first header field, which
        // open() compares.
        EnvelopeHeader header = makeEnvelopeHeader(kTextMagic, kVersion, text_bytes, text_bytes);
        header.fields[kEnvelopeStampField] = stamp;
        EnvelopeWriter w(out, header);
        for (const Source& c : chunks) w.write(c.text.data(), c.text.size());
        w.finish();
      });
  if (!texts_ok) return false;
  const SaveLines lines{
      component, formatMessage("Saved %zu chunks to %s", chunks.size(), records_path.c_str())};
  return saveComponentFile(records_path, lines, [&](FileWriter& out) {
    EnvelopeHeader header = makeEnvelopeHeader(kRecordMagic, kVersion,
                                               chunks.size() * sizeof(ChunkRecord), chunks.size());
    header.fields[kEnvelopeStampField] = stamp;
    EnvelopeWriter w(out, header);
    writeRecords(w, chunks);
    w.finish();
  });
}

bool ChunkFiles::writeTail(const std::string& tail_path, uint64_t base_count, uint64_t base_stamp,
                           const std::vector<uint64_t>& gone, const std::vector<Source>& chunks,
                           uint64_t stamp, const char* component) {
  // Checked before any file is touched: openTail() derives the bitmap's size from the base count,
  // so a different length would shift the records and texts behind it.
  if (gone.size() != goneWords(base_count))
    throw std::logic_error("ChunkFiles: gone bits miscounted");
  const uint64_t text_bytes = textBytes(chunks);
  const uint64_t payload =
      gone.size() * sizeof(uint64_t) + chunks.size() * sizeof(ChunkRecord) + text_bytes;
  const SaveLines lines{
      component, formatMessage("Saved %zu changed chunks to %s", chunks.size(), tail_path.c_str())};
  return saveComponentFile(tail_path, lines, [&](FileWriter& out) {
    EnvelopeHeader header =
        makeEnvelopeHeader(kTailMagic, kVersion, payload, chunks.size(), base_count);
    // Ties the tail to one base. Once the base is saved anew under another stamp, openTail()
    // treats this tail as missing.
    header.fields[2] = base_stamp;
    header.fields[kEnvelopeStampField] = stamp;
    EnvelopeWriter w(out, header);
    // Bits, records and texts must go out in this order, since openTail() finds each section by
    // the size of those before it.
    w.write(gone.data(), gone.size() * sizeof(uint64_t));
    writeRecords(w, chunks);
    for (const Source& c : chunks) w.write(c.text.data(), c.text.size());
    w.finish();
  });
}

}  // namespace tessark
