/*
 * Sends the service's state changes to the service manager and, once ready, keeps a timer going
 * that pings and arms itself again until its wait ends in an error.
 */
#include "process/service_manager.h"

#include "base/platform.h"

namespace varnel {

ServiceManagerLink::ServiceManagerLink(IoThreads& contexts, std::optional<std::chrono::microseconds> period)
    : timer_(contexts.context()), period_(period) {}

void ServiceManagerLink::ready() {
  platform::notifyServiceManager("READY=1");
  if (period_) ping();
}

void ServiceManagerLink::stopping() { platform::notifyServiceManager("STOPPING=1"); }

void ServiceManagerLink::ping() {
  platform::notifyServiceManager("WATCHDOG=1");
  // Needs a period, which ready() checks: 30 seconds give a ping every 15.
  timer_.expires_after(*period_ / 2);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) ping();
  });
}

}  // namespace varnel
