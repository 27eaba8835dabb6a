#include "embed/vocab_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessark {

namespace {

constexpr unsigned kInitialBits = 10;
constexpr std::string_view kContinuation = "##";

}  // namespace

VocabTable::VocabTable() { clear(); }

void VocabTable::clear() {
  bits_ = kInitialBits;
  slots_.assign(std::size_t{1} << bits_, Slot{0, 0, 0, 0});
  pool_.clear();
  count_ = 0;
  max_length_ = 0;
  max_id_ = -1;
}

std::size_t VocabTable::slotIndex(uint64_t hash) const {
  // FNV's low bits mix poorly; a multiplicative step spreads them over the top.
  return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
}

std::size_t VocabTable::probe(uint64_t hash, std::string_view prefix, std::string_view rest) const {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t length = prefix.size() + rest.size();
  for (std::size_t i = slotIndex(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.length == 0) return i;
    if (slot.hash != hash || slot.length != length) continue;
    const char* stored = pool_.data() + slot.offset;
    // memcmp must not see the null data() of an empty view.
    if ((prefix.empty() || std::memcmp(stored, prefix.data(), prefix.size()) == 0) &&
        (rest.empty() || std::memcmp(stored + prefix.size(), rest.data(), rest.size()) == 0)) {
      return i;
    }
  }
}

void VocabTable::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  ++bits_;
  slots_.assign(std::size_t{1} << bits_, Slot{0, 0, 0, 0});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.length == 0) continue;
    std::size_t i = slotIndex(slot.hash);
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void VocabTable::set(std::string_view token, int32_t id) {
  if (token.empty()) return;
  if (token.size() > UINT32_MAX) throw std::length_error("vocabulary token too long");
  uint64_t hash = kHashSeed;
  for (char c : token) hash = extend(hash, static_cast<unsigned char>(c));
  std::size_t i = probe(hash, {}, token);
  if (slots_[i].length != 0) {
    slots_[i].id = id;
  } else {
    // Keep the load factor at most one half so probes stay short.
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
      i = probe(hash, {}, token);
    }
    slots_[i] = Slot{hash, pool_.size(), static_cast<uint32_t>(token.size()), id};
    pool_.append(token.data(), token.size());
    ++count_;
    max_length_ = std::max(max_length_, token.size());
  }
  // The loader stores ids in increasing order, so an overwrite never lowers
  // the maximum.
  max_id_ = std::max(max_id_, id);
}

bool VocabTable::find(std::string_view token, int32_t& id) const {
  if (token.empty() || token.size() > max_length_) return false;
  uint64_t hash = kHashSeed;
  for (char c : token) hash = extend(hash, static_cast<unsigned char>(c));
  const Slot& slot = slots_[probe(hash, {}, token)];
  if (slot.length == 0) return false;
  id = slot.id;
  return true;
}

std::size_t VocabTable::longestPrefix(std::string_view text, bool continuation, int32_t& id) const {
  const std::string_view prefix = continuation ? kContinuation : std::string_view();
  if (max_length_ <= prefix.size()) return 0;
  const std::size_t limit = std::min(text.size(), max_length_ - prefix.size());
  uint64_t hash = kHashSeed;
  for (char c : prefix) hash = extend(hash, static_cast<unsigned char>(c));
  // Hash every candidate in one forward pass. Short spans (every span, with
  // a natural-language vocabulary) are then probed longest first, so a whole
  // word that is a token costs one probe; longer spans are probed as they
  // are hashed, keeping the last hit, which is the same answer.
  constexpr std::size_t kShortSpan = 64;
  if (limit <= kShortSpan) {
    uint64_t hashes[kShortSpan];
    for (std::size_t i = 0; i < limit; ++i) {
      hash = extend(hash, static_cast<unsigned char>(text[i]));
      hashes[i] = hash;
    }
    for (std::size_t length = limit; length > 0; --length) {
      const Slot& slot = slots_[probe(hashes[length - 1], prefix, text.substr(0, length))];
      if (slot.length != 0) {
        id = slot.id;
        return length;
      }
    }
    return 0;
  }
  std::size_t best = 0;
  for (std::size_t length = 1; length <= limit; ++length) {
    hash = extend(hash, static_cast<unsigned char>(text[length - 1]));
    const Slot& slot = slots_[probe(hash, prefix, text.substr(0, length))];
    if (slot.length != 0) {
      best = length;
      id = slot.id;
    }
  }
  return best;
}

}  // namespace tessark
