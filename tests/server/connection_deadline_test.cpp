#include "server/connection_deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "support/held_io_clock.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

// One thread drives both the deadline and its timer, on the held clock.
class ConnectionDeadlineTest : public ::testing::Test {
 protected:
  // Moves the clock and runs what that makes due (the timer sees the move
  // within a millisecond); how many times the deadline has passed.
  int passedAfter(IoClock::duration step) {
    clock_.advance(step);
    const int before = passed_;
    const auto until = std::chrono::steady_clock::now() + 100ms;
    while (passed_ == before && std::chrono::steady_clock::now() < until) {
      context_.restart();
      context_.run_one_for(10ms);
    }
    return passed_;
  }
  IoClock::time_point in(IoClock::duration d) const { return IoClock::now() + d; }

  testing::HeldIoClock clock_;
  boost::asio::io_context context_;
  ConnectionDeadline<BasicIoTimer<boost::asio::io_context::executor_type>> deadline_{context_.get_executor()};
  int passed_ = 0;
  std::function<void(boost::system::error_code)> onTimer_ = [this](boost::system::error_code ec) {
    if (!ec && deadline_.wake(onTimer_)) ++passed_;
  };
};

TEST_F(ConnectionDeadlineTest, MovedLaterItPassesAtTheNewMark) {
  deadline_.set(in(10s), onTimer_);
  EXPECT_EQ(passedAfter(5s), 0);
  deadline_.set(in(10s), onTimer_);  // progress: the mark moves, the timer stays
  EXPECT_EQ(passedAfter(5s), 0);     // the timer wakes at the old mark and waits again
  EXPECT_EQ(passedAfter(5s - 1ms), 0);
  EXPECT_EQ(passedAfter(1ms), 1);
}

TEST_F(ConnectionDeadlineTest, MovedEarlierOrTakenAwayItFollows) {
  deadline_.set(in(10s), onTimer_);
  deadline_.set(in(1s), onTimer_);
  EXPECT_EQ(passedAfter(1s - 1ms), 0);
  EXPECT_EQ(passedAfter(1ms), 1);

  deadline_.set(in(1s), onTimer_);
  deadline_.set(IoClock::time_point::max(), onTimer_);  // a state without a limit
  EXPECT_EQ(passedAfter(1h), 1);
  deadline_.set(in(1s), onTimer_);
  deadline_.cancel();
  EXPECT_EQ(passedAfter(1h), 1);
}

}  // namespace
}  // namespace varnel
