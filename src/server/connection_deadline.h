// A connection's deadline on one timer, armed lazily. Moving the deadline
// later only moves the mark: the timer, when it wakes before the mark,
// waits again until it. So an answer that moves its deadline on every piece
// it writes costs no timer operation per piece. Moving it earlier sets the
// timer again (its pending wait ends with operation_aborted).
//
// The owner gives the handler the timer calls, a new one each time one is
// needed, and calls wake() from it; the handler should hold the owner
// weakly, so that a connection that goes is not kept by its timer.
//
// Used on the connection's I/O thread only.
#pragma once

#include <utility>

#include "net/io_clock.h"

namespace varnel {

template <class Timer>
class ConnectionDeadline {
 public:
  using TimePoint = IoClock::time_point;

  template <class Executor>
  explicit ConnectionDeadline(const Executor& executor) : timer_(executor) {}

  // Sets the deadline; TimePoint::max() for none.
  template <class Handler>
  void set(TimePoint deadline, Handler&& onTimer) {
    deadline_ = deadline;
    if (deadline_ == TimePoint::max()) return;
    if (armed_ && timer_.expiry() <= deadline_) return;  // it looks again when it wakes
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(std::forward<Handler>(onTimer));
  }

  // From the timer's handler: whether the deadline has passed. When it has
  // not (it was moved later meanwhile), the timer waits again, with `onTimer`.
  template <class Handler>
  bool wake(Handler&& onTimer) {
    armed_ = false;
    if (deadline_ == TimePoint::max()) return false;
    if (IoClock::now() >= deadline_) return true;
    set(deadline_, std::forward<Handler>(onTimer));
    return false;
  }

  // Ends the wait for good: the connection is closed.
  void cancel() {
    deadline_ = TimePoint::max();
    timer_.cancel();
  }

 private:
  Timer timer_;
  TimePoint deadline_ = TimePoint::max();
  bool armed_ = false;
};

}  // namespace varnel
