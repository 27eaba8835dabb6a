/*
 * Serves saved chunks straight from a record file, a text file and a vector file, and writes the
 * first two. open() validates the files and only then publishes pointers into them; the accessors
 * check each record's ranges again, because a normal open does not look at single records.
 * assemble() turns a record into a ChunkNode, while sourceOf() and write() go the other way. One
 * save stamp shared by all three files ties them together.
 */
#include "storage/chunk_files.h"

#include <algorithm>
#include <cstring>

#include "util/component_file.h"
#include "util/log.h"

namespace tessark {

// Everything is opened into locals and moved into the members at the very end, so a refused open
// leaves the object as it was. Once the record file exists, a missing text or vector file is a
// refusal, not kMissing.
EnvelopeResult ChunkFiles::open(const std::string& records_path, const std::string& texts_path,
                                const std::string& vectors_path, const char* component, bool full) {
  Envelope records;
  EnvelopeResult result =
      openEnvelope(records_path, component, kRecordMagic, kVersion, full, records);
  if (result != EnvelopeResult::kOk) return result;
  Envelope texts;
  result = openEnvelope(texts_path, component, kTextMagic, kVersion, full, texts);
  const auto missing = [&](const std::string& path) {
    logError(component, "Missing %s beside %s", path.c_str(), records_path.c_str());
    return EnvelopeResult::kRefused;
  };
  if (result == EnvelopeResult::kMissing) return missing(texts_path);
  if (result != EnvelopeResult::kOk) return result;
  const uint64_t stamp = records.header.fields[kEnvelopeStampField];
  if (texts.header.fields[kEnvelopeStampField] != stamp) {
    logError(component, "Corrupt file %s: not saved with the text file beside it",
             records_path.c_str());
    return EnvelopeResult::kRefused;
  }
  VectorSet vectors;
  result = vectors.open(vectors_path, records_path, stamp, component, full);
  if (result == EnvelopeResult::kMissing) return missing(vectors_path);
  if (result != EnvelopeResult::kOk) return result;

  const auto corrupt = [&](const char* why, uint64_t at) {
    logError(component, "Corrupt file %s: %s (record %llu)", records_path.c_str(), why,
             static_cast<unsigned long long>(at));
    return EnvelopeResult::kRefused;
  };
  const uint64_t count = records.header.fields[0];
  // The division bounds count first, so the product cannot wrap: a count of 2^58 times 64 bytes
  // would wrap to 0 and match an empty payload. The second test rejects leftovers, such as 200
  // payload bytes for 3 records.
  if (count > records.payload_bytes / sizeof(ChunkRecord) ||
      records.payload_bytes != count * sizeof(ChunkRecord)) {
    return corrupt("record count disagrees with the file size", 0);
  }
  if (texts.header.fields[0] != texts.payload_bytes) {
    logError(component, "Corrupt file %s: text size disagrees", texts_path.c_str());
    return EnvelopeResult::kRefused;
  }
  const auto* list = reinterpret_cast<const ChunkRecord*>(records.payload);
  // The records are most of what an open would otherwise read: they are
  // checked where they are read (see text() and embedding()), and here only
  // for a full check.
  if (full) {
    // Starting from 0 with a strict comparison rejects id 0 and duplicates as well as descending
    // ids.
    uint64_t previous = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const ChunkRecord& r = list[i];
      if (r.id <= previous) return corrupt("ids not ascending", i);
      if (!textInRange(r, texts.payload_bytes)) return corrupt("text out of range", i);
      if (r.vector_row >= vectors.rows()) return corrupt("vector row out of range", i);
      if (r.flags & ~kKnownFlags) return corrupt("unknown flags", i);
      previous = r.id;
    }
  }
  // list was taken before this move, so records_ relies on the move leaving the payload at its
  // address.
  records_file_ = std::move(records);
  texts_file_ = std::move(texts);
  vectors_ = std::move(vectors);
  records_ = list;
  texts_ = reinterpret_cast<const char*>(texts_file_.payload);
  count_ = static_cast<std::size_t>(count);
  return EnvelopeResult::kOk;
}

// The offset is tested first so that the subtraction cannot wrap. With 1000 text bytes, offset 990
// and length 20 fail because only 10 bytes remain. The strict length limit leaves room for a
// terminating zero in ChunkNode::text.
bool ChunkFiles::textInRange(const ChunkRecord& r, uint64_t text_bytes) {
  return r.text_length < sizeof(ChunkNode::text) && r.text_offset <= text_bytes &&
         r.text_length <= text_bytes - r.text_offset;
}

// The view points into the text file's payload, so it must not outlive this object's hold on that
// file.
std::string_view ChunkFiles::text(std::size_t i) const {
  const ChunkRecord& r = records_[i];
  if (!textInRange(r, texts_file_.payload_bytes)) return {};
  return {texts_ + r.text_offset, r.text_length};
}

const float* ChunkFiles::embedding(std::size_t i) const {
  // Static, so the returned pointer stays valid after the call.
  static const float kNoRow[EMBEDDING_DIM] = {};
  const uint32_t row = records_[i].vector_row;
  return row < vectors_.rows() ? vectors_.row(row) : kNoRow;
}

// A binary search, which depends on the records being in ascending id order.
int64_t ChunkFiles::find(uint64_t id) const {
  const ChunkRecord* end = records_ + count_;
  const ChunkRecord* at = std::lower_bound(
      records_, end, id, [](const ChunkRecord& r, uint64_t v) { return r.id < v; });
  return at != end && at->id == id ? at - records_ : -1;
}

void ChunkFiles::assemble(std::size_t i, ChunkNode& out) const {
  const ChunkRecord& r = records_[i];
  out.id = r.id;
  const std::string_view t = text(i);
  // Clearing the whole buffer first ends the text with a zero and gives the zero padding that
  // text_crc covers. The checksums below are copied, not verified.
  std::memset(out.text, 0, sizeof out.text);
  if (!t.empty()) std::memcpy(out.text, t.data(), t.size());
  std::memcpy(out.embedding, embedding(i), kEmbeddingBytes);
  out.doc_id = r.doc_id;
  out.page_number = r.page_number;
  out.insert_timestamp = r.insert_timestamp;
  out.text_crc = r.text_crc;
  out.embedding_crc = r.embedding_crc;
  out.place_crc = r.place_crc;
  out.flags = r.flags & kKnownFlags;
  std::memset(out.reserved, 0, sizeof out.reserved);
}

// The result's text is a view into node, so node must stay alive and unchanged until write() has
// run.
ChunkFiles::Source ChunkFiles::sourceOf(const ChunkNode& node, uint32_t vector_row) {
  Source s;
  // Zeroes the reserved fields and the clock too, since the record goes to disk as raw bytes.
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
  s.text = std::string_view(node.text, strnlen(node.text, sizeof node.text - 1));
  return s;
}

bool ChunkFiles::write(const std::string& records_path, const std::string& texts_path,
                       const std::vector<Source>& chunks, uint64_t stamp, const char* component) {
  uint64_t text_bytes = 0;
  for (const Source& c : chunks) text_bytes += c.text.size();
  // The texts are written first, so a failure here returns before the record file is touched.
  const bool texts_ok =
      saveComponentFile(texts_path, SaveLines{component, ""}, [&](FileWriter& out) {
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
    uint64_t offset = 0;
    for (const Source& c : chunks) {
      ChunkRecord r = c.record;
      // Offsets are running sums: texts of 5, 0 and 7 bytes start at 0, 5 and 5. This matches the
      // text file only because both loops walk chunks in the same order. Texts from sourceOf() are
      // at most 511 bytes, so the length fits 16 bits.
      r.text_offset = offset;
      r.text_length = static_cast<uint16_t>(c.text.size());
      offset += c.text.size();
      w.writeValue(r);
    }
    w.finish();
  });
}

}  // namespace tessark
