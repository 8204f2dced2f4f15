// Test-only: a WebSocket stream's reads and writes on one thread of their
// own, shared by the relay server's unit tests and the tests that run the
// relay server as a process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace murvane::relayd::testing {

// Runs every operation of one WebSocket stream on a thread of its own (a
// stream allows one read and one write at a time, all from one thread):
// reads queue what arrives, Send queues a message for writing.
template <typename Stream>
class WsPump {
 public:
  WsPump(Stream& ws, boost::asio::io_context& io) : ws_(ws), io_(io) {}
  ~WsPump() { Stop(); }
  void Start() {
    DoRead();
    thread_ = std::thread([this] { io_.run(); });
  }
  void Send(std::string text) {
    boost::asio::post(io_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (!writing_) {
        DoWrite();
      }
    });
  }
  // Breaks the connection and waits for the thread.
  void Stop() {
    if (!thread_.joinable()) {
      return;
    }
    boost::asio::post(io_, [this] {
      boost::beast::error_code ec;
      boost::beast::get_lowest_layer(ws_).shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
    thread_.join();
  }
  std::optional<std::string> Next(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) {
      return std::nullopt;
    }
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  std::optional<int> WaitClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return closed_; })) {
      return std::nullopt;
    }
    return closeCode_;
  }

 private:
  void DoRead() {
    ws_.async_read(buf_, [this](boost::beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        closed_ = true;
        closeCode_ = ws_.reason().code;
        cv_.notify_all();
        return;
      }
      queue_.push_back(boost::beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
      cv_.notify_all();
      boost::asio::post(io_, [this] { DoRead(); });
    });
  }
  void DoWrite() {
    writing_ = true;
    ws_.async_write(boost::asio::buffer(out_.front()), [this](boost::beast::error_code ec, size_t) {
      out_.pop_front();
      if (ec) {
        out_.clear();
      }
      if (out_.empty()) {
        writing_ = false;
      } else {
        DoWrite();
      }
    });
  }

  Stream& ws_;
  boost::asio::io_context& io_;
  std::thread thread_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  int closeCode_ = 0;
};

}  // namespace murvane::relayd::testing
