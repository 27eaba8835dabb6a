#ifndef TESSARK_FUZZ_FUZZ_SUPPORT_H_
#define TESSARK_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "tessark.h"

namespace tessark::fuzz {

// A fresh directory of this process for `name`, on a memory file system when
// one is there: every save syncs its files and their directory, and on a disk
// those syncs, not the library, would set the pace.
std::string scratchDir(const std::string& name);

// Removes every entry of the directory, leaving it empty.
void emptyDir(const std::string& dir);

void writeBytes(const std::string& path, const void* data, std::size_t size);
std::string readBytes(const std::string& path);

// The embedder of the shipped vocabulary, made once per process and never
// destroyed (the fuzz targets use it until they exit).
tsrk_embedder* sharedEmbedder();
std::string vocabularyPath();

// Fills `dir` with a small database written by the library itself: chunks
// over two documents with named entities, a removed chunk and a stored copy
// (so the vector index holds deleted nodes and an exact copy), objects of
// two types with one removed, and relations between them.
// `format` is the directory's (TSRK_FORMAT_CLASSIC or TSRK_FORMAT_MAPPED).
void buildSampleDatabase(const std::string& dir, int32_t format = TSRK_FORMAT_CLASSIC);

// The component files of a directory of either format, by name (missing
// ones left out).
std::map<std::string, std::string> readComponentFiles(const std::string& dir);

// Lays the files into the emptied `dir`.
void layFiles(const std::string& dir, const std::map<std::string, std::string>& files);

// A directory without chunk files gets `format`.
tsrk_db* openDatabase(const std::string& dir, int32_t format = TSRK_FORMAT_CLASSIC);

// The calls a user makes on an open database: both rankings with and without
// an object filter, an insert, a removal, object and relation reads and a
// delta export. Whatever a loader let in must survive them.
void exerciseDatabase(tsrk_db* db);

}  // namespace tessark::fuzz

#endif  // TESSARK_FUZZ_FUZZ_SUPPORT_H_
