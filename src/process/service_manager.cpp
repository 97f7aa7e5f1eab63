#include "process/service_manager.h"

#include <boost/asio/post.hpp>

namespace varnel {

ServiceManagerLink::ServiceManagerLink(IoThreads& contexts, std::optional<std::chrono::microseconds> period,
                                       Notify notify, std::vector<Worker> workers)
    : contexts_(contexts),
      timer_(contexts.context()),
      period_(period),
      notify_(std::move(notify)),
      workers_(std::move(workers)),
      ran_(new std::atomic<std::uint64_t>[contexts.size() + workers_.size()]()) {}

void ServiceManagerLink::ready() {
  notify_("READY=1");
  if (period_) check();
}

void ServiceManagerLink::stopping() { notify_("STOPPING=1"); }

void ServiceManagerLink::check() {
  const std::size_t threads = contexts_.size();
  bool allRan = true;
  for (std::size_t i = 0; i < threads + workers_.size(); ++i) {
    if (ran_[i].load(std::memory_order_acquire) < sent_) allRan = false;
  }
  if (allRan) {
    notify_("WATCHDOG=1");
    const std::uint64_t beat = ++sent_;
    const auto beatOf = [ran = ran_, beat](std::size_t i) {
      return [ran, i, beat] { ran[i].store(beat, std::memory_order_release); };
    };
    for (std::size_t i = 0; i < threads; ++i) boost::asio::post(contexts_.executor(i), beatOf(i));
    for (std::size_t w = 0; w < workers_.size(); ++w) workers_[w](beatOf(threads + w));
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
