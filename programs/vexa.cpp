// vexa: the archive tool. Compresses PGM, PBM and PNG gray images of any size
// to containers (FILE -> FILE.vxa), decompresses them back to the file type
// they came from, tests and lists them; the command line follows gzip and zstd.
#include "tool.h"
#include "tool_arguments.h"

int main(int argc, char** argv) { return run_tool(parse_arguments(argc, argv)); }
