// The memory that unfinished answers pin: a connection holds the entity it
// is writing until its last byte is out, and a reader that reads slowly
// holds it for as long as it likes. Entities of the newest generation are
// shared with every poll and cost nothing extra; older ones are kept alive
// only by such readers. Past a budget for those, connections are closed
// until the rest fits: the newest of the client address whose connections
// pin the most older bytes, as for unfinished requests, so that a client
// that reads one old answer slowly is not closed for another's flood.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bounds.h"
#include "base/log.h"
#include "base/rate_limit.h"
#include "http/message.h"

namespace varnel {

class PinnedAnswers {
 public:
  // `log`, when set, gets a line when connections are closed (at most one
  // every ten seconds, with the count since the last one).
  explicit PinnedAnswers(std::size_t budgetBytes, LogSink log = {});

  // A connection of the client at `client` (its address) starts writing
  // `entity`; entities of generation 0 are not counted. `close` ends that connection: it is called at most once, from
  // any thread, possibly after unpin(), so it holds what it needs and must
  // not call back here.
  void pin(const void* holder, std::string_view client, const SharedEntity& entity, std::function<void()> close);
  // The connection is done with its entity, written or not.
  void unpin(const void* holder, const SharedEntity& entity);

  // Bytes of entities older than the newest, pinned now.
  std::size_t olderBytes() const;
  // Connections closed for the budget so far.
  std::uint64_t closed() const { return closed_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }

 private:
  struct Holder {
    const void* holder = nullptr;
    std::string client;
    std::uint64_t order = 0;  // when it was pinned
    std::function<void()> close;
  };
  struct Pinned {
    std::size_t bytes = 0;
    std::vector<Holder> holders;
  };
  using Key = std::pair<std::uint64_t, const SharedEntity*>;  // oldest first

  // Drops holders of older entities until the older bytes fit; returns the
  // calls that close them. mutex_ held.
  std::vector<std::function<void()>> evictPastBudget();
  // Forgets one holder of an entity, and the entity with its last one.
  // mutex_ held.
  void drop(std::map<Key, Pinned>::iterator pinned, std::size_t index);

  const std::size_t budget_;
  const LogSink log_;
  mutable std::mutex mutex_;
  std::map<Key, Pinned> pinned_;  // guarded by mutex_
  std::uint64_t newest_ = 0;      // guarded by mutex_
  std::size_t olderBytes_ = 0;    // guarded by mutex_
  std::uint64_t pins_ = 0;        // guarded by mutex_
  std::atomic<std::uint64_t> closed_{0};
  RateLimit logLimit_{bounds::kRepeatedLineEvery};
};

// One connection's pin of the entity it writes: unpinned when reset or
// destroyed. The entity must outlive the pin.
class PinnedAnswer {
 public:
  PinnedAnswer() = default;
  PinnedAnswer(PinnedAnswers& answers, const void* holder, std::string_view client, const SharedEntity& entity,
               std::function<void()> close)
      : answers_(&answers), holder_(holder), entity_(&entity) {
    answers.pin(holder, client, entity, std::move(close));
  }
  ~PinnedAnswer() { reset(); }
  PinnedAnswer(const PinnedAnswer&) = delete;
  PinnedAnswer& operator=(const PinnedAnswer&) = delete;
  PinnedAnswer& operator=(PinnedAnswer&& other) noexcept {
    reset();
    answers_ = std::exchange(other.answers_, nullptr);
    holder_ = other.holder_;
    entity_ = other.entity_;
    return *this;
  }

  void reset() {
    if (auto* answers = std::exchange(answers_, nullptr)) answers->unpin(holder_, *entity_);
  }
  bool held() const { return answers_ != nullptr; }

 private:
  PinnedAnswers* answers_ = nullptr;
  const void* holder_ = nullptr;
  const SharedEntity* entity_ = nullptr;
};

}  // namespace varnel
