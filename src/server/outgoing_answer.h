// The answer a session is writing: its head, and its body as a view of
// either the answer's own text or a shared entity, with how much of both is
// out. A shared entity is pinned against the PinnedAnswers budget while it
// is written (from its kernel copy, once a send has left some of it). Over
// a plain connection a body that has a kernel copy goes from there, the
// head sent ahead of it for the kernel to hold until the body's first bytes
// join it: nothing of the body is copied through the process, nor into
// pages that the kernel must first clear. Empty when idle: an idle
// connection holds no answer.
//
// Used on the connection's I/O thread only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "http/message.h"
#include "limits/pinned_answers.h"

namespace varnel {

class OutgoingAnswer {
 public:
  // Takes `response`, whose status line and fields are `head`; the answer
  // to a HEAD request has no body. `keepsConnection`: whether the head
  // says that the connection stays open after it.
  void take(std::string head, Response&& response, bool headOnly, bool keepsConnection) {
    head_ = std::move(head);
    keepsConnection_ = keepsConnection;
    shared_ = std::move(response.shared);
    body_ = boost::asio::const_buffer();
    written_ = 0;
    if (headOnly) return;
    if (shared_) {
      body_ = boost::asio::buffer(shared_->body);
    } else {
      ownBody_ = std::move(response.body);
      body_ = boost::asio::buffer(ownBody_);
    }
  }

  // Whether the connection stays open once the answer is out; still told
  // after release(), until the next take().
  bool keepsConnection() const { return keepsConnection_; }

  // Whether the body could go from a kernel copy.
  bool hasKernelCopy() const { return shared_ && shared_->kernelCopy && body_.size() > 0; }
  // The body goes from its kernel copy once the head is out.
  void sendBodyFromKernelCopy() { fromKernelCopy_ = true; }

  // Counts a shared body against `answers` while it is written, for
  // `holder`, a connection of `client`; `close` ends the connection should
  // the budget shed it.
  void pin(PinnedAnswers& answers, const void* holder, std::string_view client, std::function<void()> close) {
    if (shared_ && body_.size() > 0) pin_ = PinnedAnswer(answers, holder, client, *shared_, std::move(close));
  }
  bool pinned() const { return pin_.held(); }

  // Whether the next piece goes from the kernel copy (and its head ahead of it).
  bool nextFromKernelCopy() const { return fromKernelCopy_; }
  // The next piece to write through the stream: at most `room` bytes of
  // the head and the body.
  std::array<boost::asio::const_buffer, 2> nextPiece(std::size_t room) const {
    std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_), body_};
    std::size_t skip = written_;
    for (auto& buffer : buffers) {
      const std::size_t dropped = std::min(skip, buffer.size());
      buffer += dropped;
      skip -= dropped;
      buffer = boost::asio::buffer(buffer, room);
      room -= buffer.size();
    }
    return buffers;
  }
  // Sends what is left of the head, then at most `room` bytes of the body
  // from the kernel copy.
  platform::KernelCopy::Sent sendFromKernelCopy(std::intptr_t socket, std::size_t room) {
    if (written_ < head_.size()) {
      const auto sent = platform::KernelCopy::sendAhead(socket, head_.data() + written_, head_.size() - written_);
      written_ += sent.bytes;
      if (sent.error != 0 || written_ < head_.size()) return sent;
    }
    const std::size_t offset = written_ - head_.size();
    const auto sent = shared_->kernelCopy->sendTo(socket, offset, std::min(body_.size() - offset, room));
    written_ += sent.bytes;
    return sent;
  }
  void wrote(std::size_t bytes) { written_ += bytes; }
  bool done() const { return written_ == head_.size() + body_.size(); }

  // Lets go of the answer: a shared entity goes back to its owner, and a
  // body of its own to the allocator.
  void release() {
    pin_.reset();
    body_ = boost::asio::const_buffer();
    fromKernelCopy_ = false;
    shared_.reset();
    ownBody_ = std::string();
  }

 private:
  std::string head_;
  std::string ownBody_;
  std::shared_ptr<const SharedEntity> shared_;
  PinnedAnswer pin_;  // of shared_; declared after it, so it goes first
  boost::asio::const_buffer body_;
  std::size_t written_ = 0;  // bytes of head and body
  bool fromKernelCopy_ = false;
  bool keepsConnection_ = false;
};

}  // namespace varnel
