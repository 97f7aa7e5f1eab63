#include "process/service_manager.h"

#include <boost/asio/post.hpp>

namespace varnel {

ServiceManagerLink::ServiceManagerLink(IoThreads& contexts, std::optional<std::chrono::microseconds> period,
                                       Notify notify)
    : contexts_(contexts), timer_(contexts.context()), period_(period), notify_(std::move(notify)),
      ran_(std::make_unique<std::atomic<std::uint64_t>[]>(contexts.size())) {}

void ServiceManagerLink::ready() {
  notify_("READY=1");
  if (period_) check();
}

void ServiceManagerLink::stopping() { notify_("STOPPING=1"); }

void ServiceManagerLink::check() {
  bool allRan = true;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (ran_[i].load(std::memory_order_acquire) < sent_) allRan = false;
  }
  if (allRan) {
    notify_("WATCHDOG=1");
    const std::uint64_t beat = ++sent_;
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
      boost::asio::post(contexts_.executor(i), [this, i, beat] { ran_[i].store(beat, std::memory_order_release); });
    }
  }
  // A quarter: a healthy thread has long run its beat by the next check, and
  // a ping missed once for a thread that was only busy comes a quarter
  // later, well within the period.
  timer_.expires_after(*period_ / 4);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) check();
  });
}

}  // namespace varnel
