#ifndef TESSARK_TOOLS_TESSARK_COMMANDS_H_
#define TESSARK_TOOLS_TESSARK_COMMANDS_H_

namespace tessark::cli {

// Each command reads its own arguments from argv[first..argc), writes its
// results to standard output and returns the exit status. Mistakes throw
// UsageError or CliError, which main turns into one line on standard error.
int runIngest(int argc, char** argv, int first);
int runQuery(int argc, char** argv, int first);
int runStats(int argc, char** argv, int first);
int runVerify(int argc, char** argv, int first);
int runRepair(int argc, char** argv, int first);
int runObject(int argc, char** argv, int first);
int runRelation(int argc, char** argv, int first);
int runSync(int argc, char** argv, int first);
int runUpgrade(int argc, char** argv, int first);
int runCompact(int argc, char** argv, int first);

}  // namespace tessark::cli

#endif  // TESSARK_TOOLS_TESSARK_COMMANDS_H_
