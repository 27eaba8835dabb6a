#include "query/keyword_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "query/stopwords.h"
#include "tessark/chunk_store.h"
#include "util/ascii.h"

namespace tessark {

namespace {

bool isVowel(char c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y';
}

bool hasVowel(std::string_view s) { return std::any_of(s.begin(), s.end(), isVowel); }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isDropped(std::string_view word) {
  return std::find(kQueryStopwords.begin(), kQueryStopwords.end(), word) != kQueryStopwords.end() ||
         std::find(kQuestionWords.begin(), kQuestionWords.end(), word) != kQuestionWords.end();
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

float saturate(uint32_t tf, double length, double average, const Bm25Params& p) {
  const double t = tf;
  const double norm = p.k1 * (1.0 - p.b + p.b * (average > 0 ? length / average : 0.0));
  return static_cast<float>(t * (p.k1 + 1.0) / (t + norm));
}

}  // namespace

std::string KeywordIndex::stem(std::string_view word) {
  std::string w(word);
  if (w.size() < 3 || !std::all_of(w.begin(), w.end(), [](char c) {
        return ascii::isLower(static_cast<unsigned char>(c));
      })) {
    return w;
  }
  const std::size_t n = w.size();
  bool verb = false;
  if ((endsWith(w, "ies") || endsWith(w, "ied")) && n >= 5) {
    w.resize(n - 3);
    w += 'y';
  } else if (endsWith(w, "sses")) {
    w.resize(n - 2);
  } else if (n >= 5 && (endsWith(w, "xes") || endsWith(w, "zes") || endsWith(w, "ches") ||
                        endsWith(w, "shes"))) {
    w.resize(n - 2);
  } else if (endsWith(w, "s")) {
    if (n >= 4 && !endsWith(w, "ss") && !endsWith(w, "us") && !endsWith(w, "is")) w.pop_back();
  } else if (endsWith(w, "ing")) {
    if (n >= 5 && hasVowel(std::string_view(w).substr(0, n - 3))) {
      w.resize(n - 3);
      verb = true;
    }
  } else if (endsWith(w, "ed") && !endsWith(w, "eed")) {
    if (n >= 4 && hasVowel(std::string_view(w).substr(0, n - 2))) {
      w.resize(n - 2);
      verb = true;
    }
  }
  if (verb && w.size() >= 2) {
    const char last = w.back();
    if (last == w[w.size() - 2] && !isVowel(last) && last != 'l' && last != 's' && last != 'z') {
      w.pop_back();
    }
  }
  if (w.size() >= 3 && w.back() == 'e') w.pop_back();
  return w;
}

std::vector<std::string> KeywordIndex::terms(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty() && !isDropped(word)) out.push_back(stem(word));
    word.clear();
  };
  for (char c : text) {
    if (ascii::isAlnum(static_cast<unsigned char>(c))) {
      word.push_back(ascii::toLower(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::vector<std::pair<std::string, uint32_t>> KeywordIndex::termCounts(std::string_view text) {
  std::vector<std::string> all = terms(text);
  std::sort(all.begin(), all.end());
  std::vector<std::pair<std::string, uint32_t>> counts;
  for (std::string& t : all) {
    if (!counts.empty() && counts.back().first == t) {
      ++counts.back().second;
    } else {
      counts.emplace_back(std::move(t), 1);
    }
  }
  return counts;
}

void KeywordIndex::add(State& s, uint64_t chunk_id,
                       const std::vector<std::pair<std::string, uint32_t>>& counts,
                       uint64_t page_key) {
  uint32_t length = 0;
  for (const auto& c : counts) length += c.second;
  if (length > kTfMask) throw std::length_error("KeywordIndex: text has too many terms");

  uint32_t slot;
  if (!s.free_slots.empty()) {
    slot = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    if (s.slots.size() >= kMaxSlots) throw std::length_error("KeywordIndex: too many chunks");
    slot = static_cast<uint32_t>(s.slots.size());
    s.slots.emplace_back();
  }

  uint32_t page;
  auto found = s.page_ids.find(page_key);
  if (found != s.page_ids.end()) {
    page = found->second;
  } else {
    if (!s.free_pages.empty()) {
      page = s.free_pages.back();
      s.free_pages.pop_back();
    } else {
      page = static_cast<uint32_t>(s.pages.size());
      s.pages.emplace_back();
    }
    s.pages[page] = Page{page_key, 0, 0};
    s.page_ids.emplace(page_key, page);
  }
  s.pages[page].length += length;
  s.pages[page].chunks += 1;
  s.slots[slot] = Slot{chunk_id, page, static_cast<uint16_t>(length)};
  s.total_length += length;

  for (const auto& [term, tf] : counts) {
    auto it = s.term_ids.find(term);
    if (it == s.term_ids.end()) {
      uint32_t id;
      if (!s.free_terms.empty()) {
        id = s.free_terms.back();
        s.free_terms.pop_back();
      } else {
        id = static_cast<uint32_t>(s.postings.size());
        s.postings.emplace_back();
      }
      it = s.term_ids.emplace(term, id).first;
    }
    s.postings[it->second].push_back((slot << kTfBits) | tf);
  }

  // Ids mostly arrive in increasing order, so this is nearly always an append.
  auto pos = std::lower_bound(s.by_id.begin(), s.by_id.end(), std::make_pair(chunk_id, 0u));
  s.by_id.insert(pos, {chunk_id, slot});
}

bool KeywordIndex::insert(uint64_t chunk_id, std::string_view text, uint32_t doc_id,
                          uint32_t page_number) {
  const auto counts = termCounts(text);
  std::unique_lock lock(mu_);
  auto pos =
      std::lower_bound(state_.by_id.begin(), state_.by_id.end(), std::make_pair(chunk_id, 0u));
  if (pos != state_.by_id.end() && pos->first == chunk_id) return false;
  add(state_, chunk_id, counts, pageKey(doc_id, page_number));
  return true;
}

bool KeywordIndex::remove(uint64_t chunk_id, std::string_view text) {
  const auto counts = termCounts(text);
  std::unique_lock lock(mu_);
  State& s = state_;
  auto pos = std::lower_bound(s.by_id.begin(), s.by_id.end(), std::make_pair(chunk_id, 0u));
  if (pos == s.by_id.end() || pos->first != chunk_id) return false;
  const uint32_t slot = pos->second;

  // Locate every posting before touching anything, so a text that does not
  // match leaves the index as it was.
  std::vector<std::pair<uint32_t, std::size_t>> found;  // (term id, posting position)
  found.reserve(counts.size());
  uint32_t length = 0;
  for (const auto& [term, tf] : counts) {
    auto it = s.term_ids.find(term);
    if (it == s.term_ids.end()) throw std::logic_error("KeywordIndex: removed text differs");
    const auto& list = s.postings[it->second];
    const uint32_t posting = (slot << kTfBits) | tf;
    auto at = std::find(list.begin(), list.end(), posting);
    if (at == list.end()) throw std::logic_error("KeywordIndex: removed text differs");
    found.emplace_back(it->second, static_cast<std::size_t>(at - list.begin()));
    length += tf;
  }
  if (length != s.slots[slot].length) throw std::logic_error("KeywordIndex: removed text differs");

  for (std::size_t i = 0; i < found.size(); ++i) {
    auto& list = s.postings[found[i].first];
    list[found[i].second] = list.back();
    list.pop_back();
    if (list.empty()) {
      std::vector<uint32_t>().swap(list);
      s.term_ids.erase(counts[i].first);
      s.free_terms.push_back(found[i].first);
    }
  }
  Page& page = s.pages[s.slots[slot].page];
  page.length -= length;
  if (--page.chunks == 0) {
    s.page_ids.erase(page.key);
    s.free_pages.push_back(s.slots[slot].page);
  }
  s.total_length -= length;
  s.slots[slot] = Slot{};
  s.free_slots.push_back(slot);
  s.by_id.erase(pos);
  return true;
}

void KeywordIndex::rebuild(const ChunkStore& chunks) {
  State fresh;
  // The fresh state is private to this call, so filling it under the chunk
  // store's lock takes no second lock.
  chunks.forEach([&](const ChunkNode& c) {
    const std::string_view text(c.text, strnlen(c.text, sizeof c.text));
    add(fresh, c.id, termCounts(text), pageKey(c.doc_id, c.page_number));
  });
  for (auto& list : fresh.postings) list.shrink_to_fit();
  std::unique_lock lock(mu_);
  std::swap(state_, fresh);
}

KeywordHits KeywordIndex::search(std::string_view query, int32_t depth, const Bm25Params& params,
                                 const std::unordered_set<uint64_t>* allowed,
                                 const std::vector<uint64_t>& page_probes) const {
  std::vector<std::string> words = terms(query);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());

  KeywordHits hits;
  std::shared_lock lock(mu_);
  const State& s = state_;
  const std::size_t n = s.by_id.size();
  if (n == 0 || words.empty()) return hits;
  const std::size_t page_count = s.page_ids.size();
  const double average = static_cast<double>(s.total_length) / static_cast<double>(n);
  const double page_average = static_cast<double>(s.total_length) / static_cast<double>(page_count);

  std::vector<float> chunk_score(s.slots.size(), 0.0f);
  std::vector<uint32_t> touched;
  std::vector<float> page_score(s.pages.size(), 0.0f);
  std::vector<uint32_t> page_tf(s.pages.size(), 0);
  std::vector<uint32_t> term_pages;
  for (const std::string& word : words) {
    auto it = s.term_ids.find(word);
    if (it == s.term_ids.end()) continue;
    const auto& list = s.postings[it->second];
    const float w = idf(n, list.size());
    for (const uint32_t posting : list) {
      const uint32_t slot = posting >> kTfBits;
      const uint32_t tf = posting & kTfMask;
      const Slot& c = s.slots[slot];
      if (chunk_score[slot] == 0.0f) touched.push_back(slot);
      chunk_score[slot] += w * saturate(tf, c.length, average, params);
      if (page_tf[c.page] == 0) term_pages.push_back(c.page);
      page_tf[c.page] += tf;
    }
    const float page_w = idf(page_count, term_pages.size());
    for (const uint32_t page : term_pages) {
      page_score[page] +=
          page_w * saturate(page_tf[page], s.pages[page].length, page_average, params);
      page_tf[page] = 0;
    }
    term_pages.clear();
  }

  hits.chunks.reserve(touched.size());
  for (const uint32_t slot : touched) {
    const uint64_t id = s.slots[slot].chunk_id;
    if (allowed != nullptr && allowed->count(id) == 0) continue;
    hits.chunks.emplace_back(id, chunk_score[slot]);
  }
  const std::size_t keep =
      depth > 0 ? std::min(hits.chunks.size(), static_cast<std::size_t>(depth)) : 0;
  auto better = [](const std::pair<uint64_t, float>& a, const std::pair<uint64_t, float>& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::partial_sort(hits.chunks.begin(), hits.chunks.begin() + static_cast<std::ptrdiff_t>(keep),
                    hits.chunks.end(), better);
  hits.chunks.resize(keep);

  auto probe = [&](uint64_t id) {
    auto pos = std::lower_bound(s.by_id.begin(), s.by_id.end(), std::make_pair(id, 0u));
    if (pos == s.by_id.end() || pos->first != id) return;
    hits.page_scores[id] = page_score[s.slots[pos->second].page];
  };
  for (const auto& hit : hits.chunks) probe(hit.first);
  for (const uint64_t id : page_probes) probe(id);
  return hits;
}

std::size_t KeywordIndex::size() const {
  std::shared_lock lock(mu_);
  return state_.by_id.size();
}

KeywordSnapshot KeywordIndex::snapshot() const {
  std::shared_lock lock(mu_);
  const State& s = state_;
  KeywordSnapshot snap;
  for (const auto& [term, id] : s.term_ids) {
    auto& list = snap.postings[term];
    for (const uint32_t posting : s.postings[id]) {
      list.emplace_back(s.slots[posting >> kTfBits].chunk_id, posting & kTfMask);
    }
    std::sort(list.begin(), list.end());
  }
  for (const auto& [id, slot] : s.by_id) {
    const Slot& c = s.slots[slot];
    snap.chunks[id] = {s.pages[c.page].key, c.length};
  }
  for (const auto& [key, page] : s.page_ids) {
    snap.pages[key] = {s.pages[page].length, s.pages[page].chunks};
  }
  snap.total_length = s.total_length;
  return snap;
}

std::size_t KeywordIndex::memoryBytes() const {
  std::shared_lock lock(mu_);
  const State& s = state_;
  // A hash node holds its value, a next pointer and a cached hash; each
  // bucket is one pointer.
  constexpr std::size_t kNodeOverhead = 2 * sizeof(void*);
  std::size_t bytes = sizeof(State);
  bytes += s.term_ids.bucket_count() * sizeof(void*);
  for (const auto& entry : s.term_ids) {
    bytes += sizeof(entry) + kNodeOverhead;
    if (entry.first.capacity() > 15) bytes += entry.first.capacity() + 1;
  }
  bytes += s.postings.capacity() * sizeof(std::vector<uint32_t>);
  for (const auto& list : s.postings) bytes += list.capacity() * sizeof(uint32_t);
  bytes += s.free_terms.capacity() * sizeof(uint32_t);
  bytes += s.slots.capacity() * sizeof(Slot) + s.free_slots.capacity() * sizeof(uint32_t);
  bytes += s.by_id.capacity() * sizeof(s.by_id[0]);
  bytes += s.page_ids.bucket_count() * sizeof(void*) +
           s.page_ids.size() * (sizeof(std::pair<const uint64_t, uint32_t>) + kNodeOverhead);
  bytes += s.pages.capacity() * sizeof(Page) + s.free_pages.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace tessark
