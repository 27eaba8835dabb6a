/*
 * Checks how chunkText cuts a document into chunks that carry page numbers, and which byte strings
 * isUtf8Text takes as text. Small inputs are compared chunk by chunk through the texts and pages
 * helpers, while long ones are held to rules: the size limit, where a cut may fall, and that
 * joining the chunks gives the input back. The tests share no state, so they can run in any order.
 */
#include "text/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessark {
namespace {

std::vector<std::string> texts(const ChunkedText& chunked) {
  std::vector<std::string> out;
  for (const auto& chunk : chunked.chunks) out.push_back(chunk.text);
  return out;
}

std::vector<uint32_t> pages(const ChunkedText& chunked) {
  std::vector<uint32_t> out;
  for (const auto& chunk : chunked.chunks) out.push_back(chunk.page);
  return out;
}

// White space inside a paragraph, a single line break included, shrinks to one space; a blank line
// ends the paragraph, and paragraphs in one chunk are joined by one newline. The run of three
// newlines counts as a single break.
TEST(ChunkerTest, ShortParagraphsShareAChunkOneLineEach) {
  const ChunkedText chunked = chunkText("First  paragraph\nwraps here.\n\n\nSecond one.\n", false);
  EXPECT_EQ(chunked.pages, 1u);
  EXPECT_EQ(texts(chunked), (std::vector<std::string>{"First paragraph wraps here.\nSecond one."}));
}

TEST(ChunkerTest, PagesStartAtFormFeedsAndLevelOneAndTwoHeadings) {
  struct Case {
    const char* name;
    std::string text;
    bool markdown;
    std::vector<uint32_t> pages;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"form feed mid-line", "one\ftwo\n\fthree", false, {1, 2, 3}, {"one", "two", "three"}},
      {"empty pages are dropped and not counted", "\f\n\f one \f\f", false, {1}, {"one"}},
      {"headings in Markdown",
       "intro\n# Title\ntext\n## Part\nmore\n### Deeper\nstays",
       true,
       {1, 2, 3},
       {"intro", "# Title\ntext", "## Part\nmore\n### Deeper\nstays"}},
      {"a heading as the first line opens page 1", "# Only\nbody", true, {1}, {"# Only\nbody"}},
      {"headings mean nothing in plain text", "a\n# b\n", false, {1}, {"a # b"}},
      {"no heading inside a code fence",
       "x\n```\n# comment\n```\n## Real\ny",
       true,
       {1, 2},
       {"x ``` # comment ```", "## Real\ny"}},
      {"#hashtag is no heading", "a\n#tag\n", true, {1}, {"a #tag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkedText chunked = chunkText(c.text, c.markdown);
    EXPECT_EQ(pages(chunked), c.pages);
    EXPECT_EQ(texts(chunked), c.texts);
    // The page count equals the last chunk's page, because blank pages take no number: "\f\n\f one
    // \f\f" has four form feeds and still gives one page.
    EXPECT_EQ(chunked.pages, c.pages.empty() ? 0u : c.pages.back());
  }
}

TEST(ChunkerTest, NothingButWhiteSpaceGivesNoChunks) {
  EXPECT_TRUE(chunkText("", false).chunks.empty());
  const ChunkedText blank = chunkText(" \n\t\f\r\n", true);
  EXPECT_TRUE(blank.chunks.empty());
  EXPECT_EQ(blank.pages, 0u);
}

TEST(ChunkerTest, LongParagraphsEndOnSentencesThenWordsAndKeepEveryWord) {
  std::string sentence = "The tide gauge was read every six hours by the keeper. ";  // 55 bytes
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += sentence;
  const ChunkedText chunked = chunkText(paragraph, false);
  ASSERT_GT(chunked.chunks.size(), 4u);
  std::string joined;
  for (const auto& chunk : chunked.chunks) {
    EXPECT_LE(chunk.text.size(), kMaxChunkBytes);
    EXPECT_EQ(chunk.text.back(), '.') << chunk.text;
    // The space at a cut belongs to neither chunk, so one is put back after each chunk; the
    // paragraph itself ends in a space, which makes the last one match too.
    joined += chunk.text + " ";
  }
  EXPECT_EQ(joined, paragraph);

  // Without sentence ends the cut falls between words.
  std::string words;
  for (int i = 0; i < 300; ++i) words += "granite ";
  for (const auto& chunk : chunkText(words, false).chunks) {
    EXPECT_LE(chunk.text.size(), kMaxChunkBytes);
    EXPECT_EQ(chunk.text.substr(chunk.text.size() - 7), "granite");
  }

  // A sentence end early in the window would leave a stub; the cut moves on
  // to the last word boundary instead.
  const std::string early = "Hi. " + std::string(30, 'w') + " " + std::string(30, 'x');
  // With a limit of 40 bytes the only sentence end in reach lies after 3 bytes, while the space
  // after the w's allows a first chunk of 4 + 30 = 34 bytes. The 30 x's then form the second.
  EXPECT_EQ(texts(chunkText(early, false, 40)),
            (std::vector<std::string>{"Hi. " + std::string(30, 'w'), std::string(30, 'x')}));
}

TEST(ChunkerTest, NeverCutsInsideAUtf8Character) {
  // Words with no space at all: only a character boundary is left to cut at.
  for (const std::string& unit :
       {std::string("\xC3\xA9"), std::string("\xE6\xBD\xAE"), std::string("\xF0\x9F\x8C\x8A")}) {
    SCOPED_TRACE(unit.size());
    std::string word;
    for (int i = 0; i < 700; ++i) word += unit;
    const ChunkedText chunked = chunkText("a" + word, false);
    ASSERT_GE(chunked.chunks.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < chunked.chunks.size(); ++i) {
      const std::string& chunk = chunked.chunks[i].text;
      EXPECT_LE(chunk.size(), kMaxChunkBytes);
      if (i + 1 < chunked.chunks.size()) {
        // A character takes at most 4 bytes, so moving back to its start gives up at most 3 bytes
        // of the limit. The last chunk holds the rest and may be shorter.
        EXPECT_GE(chunk.size(), kMaxChunkBytes - 3);
      }
      EXPECT_TRUE(isUtf8Text(chunk));
      joined += chunk;
    }
    EXPECT_EQ(joined, "a" + word);
  }
}

TEST(ChunkerTest, PackedChunksStayWithinTheLimit) {
  // Paragraphs of every length around the limit, so packing meets each
  // boundary: exactly full, one over, one under.
  std::string text;
  for (int n = 495; n <= 520; ++n) {
    text += std::string(static_cast<std::size_t>(n % 17 + 1), 'p') + "\n\n";
    text += std::string(static_cast<std::size_t>(n), 'q') + "\n\n";
  }
  for (const auto& chunk : chunkText(text, false).chunks) {
    EXPECT_LE(chunk.text.size(), kMaxChunkBytes);
    EXPECT_FALSE(chunk.text.empty());
  }
}

TEST(ChunkerTest, RecognisesTextThatIsNotUtf8) {
  EXPECT_TRUE(isUtf8Text(""));
  EXPECT_TRUE(isUtf8Text("plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\x8A"));
  // The length is given because a string built from the bare literal would end at the NUL and
  // leave "nul", which is valid text: 3 + 1 + 4 = 8 bytes.
  EXPECT_FALSE(isUtf8Text(std::string("nul\0byte", 8)));
  EXPECT_FALSE(isUtf8Text("latin-1 \xE9t\xE9"));
  EXPECT_FALSE(isUtf8Text("cut \xE6\xBD"));       // ends inside a character
  EXPECT_FALSE(isUtf8Text("\xC0\xAF"));           // overlong
  EXPECT_FALSE(isUtf8Text("\xED\xA0\x80"));       // surrogate
  EXPECT_FALSE(isUtf8Text("\x89PNG\r\n\x1a\n"));  // an image header
}

}  // namespace
}  // namespace tessark
