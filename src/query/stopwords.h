#ifndef TESSARK_QUERY_STOPWORDS_H_
#define TESSARK_QUERY_STOPWORDS_H_

#include <array>
#include <string_view>

namespace tessark {

// Words too common to say anything about what a passage is about. Both
// rankers drop them; the keyword index also drops kQuestionWords, which a
// question carries but its answer rarely does.
constexpr std::array<std::string_view, 50> kQueryStopwords = {
    "the",    "a",   "an",    "is",  "in",   "of",   "and",   "to",    "for",   "with",
    "on",     "at",  "by",    "it",  "or",   "as",   "be",    "was",   "are",   "were",
    "been",   "has", "have",  "had", "do",   "does", "did",   "will",  "would", "could",
    "should", "may", "might", "can", "this", "that", "these", "those", "he",    "she",
    "they",   "we",  "you",   "i",   "me",   "my",   "his",   "her",   "its",   "not"};

constexpr std::array<std::string_view, 10> kQuestionWords = {
    "how", "what", "why", "when", "where", "which", "who", "whom", "whose", "there"};

}  // namespace tessark

#endif  // TESSARK_QUERY_STOPWORDS_H_
