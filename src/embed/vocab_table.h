#ifndef TESSARK_EMBED_VOCAB_TABLE_H_
#define TESSARK_EMBED_VOCAB_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessark {

// Token text -> id, an open-addressing table whose hash can be extended one
// byte at a time. That lets the word-piece split hash every candidate
// starting at one position in a single forward pass, and lets a continuation
// candidate be hashed as "##" + piece without building the string.
// Not thread-safe for writes; concurrent const calls are fine.
class VocabTable {
 public:
  VocabTable();

  void clear();
  // Stores or overwrites the id of a non-empty token.
  void set(std::string_view token, int32_t id);

  std::size_t size() const { return count_; }
  std::size_t maxTokenLength() const { return max_length_; }
  int32_t maxId() const { return max_id_; }

  // True and `id` set when the token is present.
  bool find(std::string_view token, int32_t& id) const;

  // Length of the longest prefix p of `text` (at most max_length bytes) such
  // that p, or "##" + p when `continuation`, is a token; 0 when there is none.
  std::size_t longestPrefix(std::string_view text, bool continuation, int32_t& id) const;

 private:
  struct Slot {
    uint64_t hash;
    std::size_t offset;  // into pool_
    uint32_t length;     // 0 marks an empty slot; tokens are never empty
    int32_t id;
  };

  static constexpr uint64_t kHashSeed = 14695981039346656037ull;
  static uint64_t extend(uint64_t hash, unsigned char byte) {
    return (hash ^ byte) * 1099511628211ull;
  }
  std::size_t slotIndex(uint64_t hash) const;
  // Index of the slot holding the token, or of the empty slot ending its probe.
  std::size_t probe(uint64_t hash, std::string_view prefix, std::string_view rest) const;
  void grow();

  std::vector<Slot> slots_;
  unsigned bits_ = 0;
  std::string pool_;
  std::size_t count_ = 0;
  std::size_t max_length_ = 0;
  int32_t max_id_ = -1;
};

}  // namespace tessark

#endif  // TESSARK_EMBED_VOCAB_TABLE_H_
