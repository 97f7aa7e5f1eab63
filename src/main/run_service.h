// The start sequence and the life of the process.
#pragma once

#include <string>
#include <vector>

namespace varnel {

// Runs the service; returns only with the process's exit status for the
// cases that end early (help, bad command line). Fatal errors end the
// process from inside. `arguments` are the command line in UTF-8, the
// program's name first.
int runService(const std::vector<std::string>& arguments);

}  // namespace varnel
