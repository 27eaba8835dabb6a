/*
 * Frames a component's payload between a checksummed 64-byte header and a 4-byte CRC, and checks
 * that frame when the file is mapped again. Writing starts from a header that already declares the
 * payload size, so callers must know it beforehand; the payload then streams through one running
 * CRC until finish() closes the file. Opening works from the cheapest evidence to the dearest, and
 * reads the whole payload only on request.
 */
#include "util/envelope_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>

#include "util/binary_io.h"
#include "util/counted_file.h"
#include "util/crc32.h"
#include "util/log.h"

namespace tessark {

namespace {

uint32_t headerCrc(const EnvelopeHeader& h) {
  return crc32(&h, offsetof(EnvelopeHeader, header_crc));
}

}  // namespace

EnvelopeHeader makeEnvelopeHeader(const char* magic, uint32_t version, uint64_t payload_bytes,
                                  uint64_t field0, uint64_t field1) {
  EnvelopeHeader h{};
  std::memcpy(h.magic, magic, sizeof h.magic);
  h.version = version;
  h.payload_bytes = payload_bytes;
  h.fields[0] = field0;
  h.fields[1] = field1;
  return h;
}

std::string tailPathOf(const std::string& base_path) {
  const std::string suffix = ".bin";
  const bool ends = base_path.size() >= suffix.size() &&
                    base_path.compare(base_path.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (ends ? base_path.substr(0, base_path.size() - suffix.size()) : base_path) + ".tail.bin";
}

uint64_t newSaveStamp() {
  uint64_t stamp =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  try {
    // Two draws: random_device yields 32 bits at a time. The clock alone
    // still tells two saves apart where there is no such device.
    std::random_device device;
    stamp ^= uint64_t{device()} << 32 | device();
  } catch (const std::exception&) {
  }
  return stamp != 0 ? stamp : 1;
}

EnvelopeWriter::EnvelopeWriter(FileWriter& out, EnvelopeHeader header)
    : out_(out), declared_(header.payload_bytes) {
  // Cleared before the CRC is taken, because the checksum covers this field. The header goes
  // straight to out_, so it counts in neither written_ nor crc_.
  header.reserved = 0;
  header.header_crc = headerCrc(header);
  out_.write(&header, sizeof header);
}

void EnvelopeWriter::write(const void* data, std::size_t n) {
  crc_ = crc32Update(crc_, data, n);
  written_ += n;
  out_.write(data, n);
}

// The zeros pass through write(), so they are part of the payload CRC and must be included in the
// declared size. At offset 70 with alignment 64, 58 bytes are added. `alignment` must not be 0.
void EnvelopeWriter::pad(std::size_t alignment) {
  static constexpr char kZeros[64] = {};
  while (written_ % alignment != 0) {
    const std::size_t n = std::min<std::size_t>(sizeof kZeros, alignment - written_ % alignment);
    write(kZeros, n);
  }
}

bool EnvelopeWriter::finish() {
  out_.writeValue(crc_);
  // Compares sizes only; a failed disk write is remembered by the FileWriter and shows up in its
  // flush().
  return written_ == declared_;
}

bool Envelope::payloadIntact() const {
  if (file == nullptr) return false;
  file->willNeed(kEnvelopeHeaderBytes, payload_bytes);
  // Reads just past the payload, which stays inside the mapping because openEnvelope() has matched
  // payload_bytes to the file's size.
  const uint32_t stored = loadLE<uint32_t>(payload + payload_bytes);
  return crc32(payload, payload_bytes) == stored;
}

EnvelopeResult openEnvelope(const std::string& path, const char* component, const char* magic,
                            uint32_t version, bool check_payload, Envelope& out) {
  std::shared_ptr<const MappedFile> file;
  switch (MappedFile::map(path, file)) {
    case MappedFile::Result::kMissing:
      return EnvelopeResult::kMissing;
    case MappedFile::Result::kFailed:
      logError(component, "Cannot map %s", path.c_str());
      return EnvelopeResult::kRefused;
    case MappedFile::Result::kOk:
      break;
  }
  const auto refuse = [&](const char* why) {
    logError(component, "%s in %s", why, path.c_str());
    return EnvelopeResult::kRefused;
  };
  EnvelopeHeader h;
  if (file->size() < sizeof h) {
    if (file->size() < sizeof h.magic || std::memcmp(file->data(), magic, sizeof h.magic) != 0) {
      return refuse("Invalid magic");
    }
    return refuse("Truncated header");
  }
  std::memcpy(&h, file->data(), sizeof h);
  if (std::memcmp(h.magic, magic, sizeof h.magic) != 0) return refuse("Invalid magic");
  // Comes before the version check, so a damaged version field is reported as a checksum mismatch.
  if (h.header_crc != headerCrc(h)) return refuse("Header checksum mismatch");
  if (h.version != version) {
    logUnsupportedVersion(component, path, h.version, version);
    return EnvelopeResult::kRefused;
  }
  const uint64_t body = file->size() - sizeof h;
  // The first test keeps the subtraction from wrapping. A 100-byte payload needs a body of 104: a
  // body of 86 is logged as truncated, one of 102 or 110 as a wrong length.
  if (body < kEnvelopeTrailerBytes || h.payload_bytes != body - kEnvelopeTrailerBytes) {
    return refuse(h.payload_bytes > body ? "Truncated file" : "Wrong file length");
  }
  Envelope e;
  e.header = h;
  e.payload = file->data() + sizeof h;
  e.payload_bytes = h.payload_bytes;
  e.file = std::move(file);
  if (check_payload && !e.payloadIntact()) return refuse("Checksum mismatch");
  // Assigned only on success, so a refusal leaves the caller's envelope untouched.
  out = std::move(e);
  return EnvelopeResult::kOk;
}

}  // namespace tessark
