// -r: the archive tool's inputs with the folders among them replaced by the
// files they hold that the mode takes.
#pragma once

#include <string>
#include <vector>

#include "tool_arguments.h"

// The inputs of s, with -r's folders replaced by the files they hold, in
// name order; a folder that cannot be read is reported and sets *ok false.
std::vector<std::string> expand_inputs(const Settings& s, bool* ok);
