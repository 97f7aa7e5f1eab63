/*
 * Runs the reload callback when SIGHUP arrives, where the platform defines it. wait() takes one
 * signal and arms itself again after the callback returns.
 */
#include "main/reload_signal.h"

#include <csignal>

namespace varnel {

ReloadSignal::ReloadSignal(IoContexts& contexts, std::function<void()> reload)
    : strand_(contexts.newStrand()), signals_(strand_), reload_(std::move(reload)) {
#ifdef SIGHUP
  signals_.add(SIGHUP);
  wait();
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
