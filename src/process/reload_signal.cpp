#include "process/reload_signal.h"

#include <csignal>

#include "base/platform.h"

namespace varnel {

ReloadSignal::ReloadSignal(IoThreads& contexts, std::function<void()> reload)
    : executor_(contexts.nextExecutor()), signals_(executor_), reload_(std::move(reload)) {
#ifdef SIGHUP
  signals_.add(SIGHUP);
  wait();
  // One that came during the first load, before the set above took the
  // signal, is honoured now, once.
  if (platform::takeEarlyHangup()) boost::asio::post(executor_, [this] { reload_(); });
#endif
}

void ReloadSignal::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    reload_();
    wait();
  });
}

}  // namespace varnel
