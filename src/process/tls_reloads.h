// Puts a new certificate and key in use without a restart: on request
// (SIGHUP) and whenever the files change, looked at every `period`. The
// files are read on a thread of its own, so that a slow disk holds up no
// connection. New connections get the new pair; open ones keep theirs. A
// pair that does not load leaves the one in use, with an error line.
//
// Thread-safety: `request` from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "tls/tls_context.h"

namespace varnel {

class TlsReloads {
 public:
  TlsReloads(TlsContextSource& source, std::chrono::nanoseconds period,
             LogSink log);
  ~TlsReloads();

  void request();

 private:
  void run();

  TlsContextSource& source_;
  const std::chrono::nanoseconds period_;
  LogSink log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace varnel
