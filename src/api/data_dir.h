#ifndef TESSARK_API_DATA_DIR_H_
#define TESSARK_API_DATA_DIR_H_

#include <string>

namespace tessark {

// Path of one component file inside the data directory: the bare name for an
// empty directory text, no extra separator after a trailing '/' or '\\'.
std::string joinDataPath(const std::string& data_dir, const char* file_name);

// The journal of a save in progress (see CommitBatch); absent between saves.
constexpr const char* kSaveJournalName = "save.journal";

// Brings a data directory back to one save after a process died while
// saving into it: completes a save whose journal was written, then removes
// the temporary files that dead processes left of the component files and of
// the journal (never a file of a running process, nor any other file). Logs
// one line for each thing it did; nothing for a directory saved cleanly.
void tidyDataDir(const std::string& data_dir);

// Moves a file its loader refused out of the way of the next save, to
// "<path>.damaged" or, when that is taken, "<path>.damaged.<n>", and logs one
// error line naming both paths. True when the file is out of the way (also
// when it is gone already); false, with an error line, when it could not be
// moved.
bool moveRefusedFileAside(const std::string& path);

}  // namespace tessark

#endif  // TESSARK_API_DATA_DIR_H_
