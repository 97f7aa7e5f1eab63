// The start sequence and the life of the process.
#pragma once

namespace varnel {

// Runs the service; returns only with the process's exit status for the
// cases that end early (help, bad command line). Fatal errors end the
// process from inside.
int runService(int argc, char** argv);

}  // namespace varnel
