// The archive tool's work on its files: each one compressed, decompressed,
// tested or listed in turn, its errors reported and the next one taken.
#pragma once

#include "tool_arguments.h"

// Runs the settings' mode over their files (with -r, over the files of
// their folders); the exit status: 0 when every file succeeded, 1 otherwise.
int run_tool(const Settings& settings);
