// How a part that does work off the I/O threads is given its thread: a
// function that hands a job to that thread, which runs it after the jobs
// handed to it before. Tests hand jobs to a runner they drive by hand.
#pragma once

#include <functional>

namespace varnel {

using JobRunner = std::function<void(std::function<void()> job)>;

}  // namespace varnel
