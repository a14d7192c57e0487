// The buffer a pushed message is read into: a DynamicBuffer (v1) over the
// std::string that becomes the message's payload, with no copy at the end.
//
// asio's own string buffer resizes the string on every prepare() and shrinks
// it on commit(). Beast prepares the whole rest of the frame before each read
// from the socket, so a 256-MB frame read in 16-KB pieces zero-filled up to
// 256 MB per piece: quadratic, hours of memset for one message. Here the
// string only grows while the message is read, so each byte is zeroed once;
// finish() cuts it to what was read.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tallybot::gateway {

class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::string& out) : out_(out), size_(out.size()) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return out_.max_size(); }
  std::size_t capacity() const { return std::max(out_.size(), out_.capacity()); }
  const_buffers_type data() const { return {out_.data(), size_}; }
  mutable_buffers_type data() { return {out_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer too long");
    if (out_.size() < size_ + n) out_.resize(size_ + n);
    return {out_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, out_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    out_.erase(0, n);
    size_ -= n;
  }

  // The string holds exactly the bytes read.
  void finish() { out_.resize(size_); }

 private:
  std::string& out_;
  std::size_t size_;  // bytes read; out_ may hold prepared bytes beyond
};

}  // namespace tallybot::gateway
