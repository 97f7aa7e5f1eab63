// SIGHUP asks for a reload of the list, as /api/refresh does (sharing its
// one load), and the service goes on serving: `systemctl reload` sends it.
// A SIGHUP that came before this was made (during the first load) is
// honoured once when it is. Where the system has no such signal
// (Windows), it does nothing.
//
// Thread-safety: made and destroyed on the thread that runs the service;
// `reload` runs on an I/O thread.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <functional>

#include "net/io_threads.h"

namespace varnel {

class ReloadSignal {
 public:
  ReloadSignal(IoThreads& contexts, std::function<void()> reload);

 private:
  void wait();

  IoThreads::Executor executor_;
  boost::asio::signal_set signals_;
  std::function<void()> reload_;
};

}  // namespace varnel
