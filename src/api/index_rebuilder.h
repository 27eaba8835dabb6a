#ifndef TESSARK_API_INDEX_REBUILDER_H_
#define TESSARK_API_INDEX_REBUILDER_H_

namespace tessark {

class ChunkStore;
class HNSWIndex;
class KGExtractor;
class KeywordIndex;
class KnowledgeGraph;
class PageIndex;

// The one way the indexes derived from the chunk store are made again from
// it: by an open that finds one refused or out of step, by a repair, and by
// a compaction of the vector index. The chunk store is the system of
// record; every index given is cleared and then holds exactly its chunks.
// Chunks go in ascending id order, which fixes the knowledge graph's entity
// order (and so its file) and makes the vector index the same from one
// rebuild to the next with a seeded level generator.
//
// Takes no lock of its own beyond the components' own: a search running
// meanwhile sees a partly rebuilt index. Throws what the components throw
// (allocation).
class IndexRebuilder {
 public:
  // The indexes to rebuild; a null one is left alone. The knowledge graph
  // needs the extractor that finds each text's entities.
  struct Targets {
    HNSWIndex* vectors = nullptr;
    PageIndex* pages = nullptr;
    KeywordIndex* keywords = nullptr;
    KnowledgeGraph* graph = nullptr;
    const KGExtractor* extractor = nullptr;
  };

  // One line is logged per index rebuilt, with the number of chunks it took.
  static void rebuild(const ChunkStore& chunks, const Targets& targets);
};

}  // namespace tessark

#endif  // TESSARK_API_INDEX_REBUILDER_H_
