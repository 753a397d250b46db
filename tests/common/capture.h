// Captures of what the code under test prints: the console logger's std::cout
// and the default spdlog logger.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel {
namespace test {

// Redirects std::cout for the lifetime of the object.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::stringstream buffer_;
  std::streambuf* old_;
};

// Routes the default spdlog logger into memory for the lifetime of the object,
// then puts the previous one back. Each record reads "level|message" with
// spdlog's level names (trace, debug, info, warning, error, critical).
// spdlog::set_level changes what is captured, as it does for any logger.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    logger_ = std::make_shared<spdlog::logger>("capture", sink_);
    logger_->set_level(level);
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() {
    // A task thread may still be inside a call on the capture logger it read
    // before the swap: the logger is kept to the end of the process.
    spdlog::set_default_logger(previous_);
    Retire(std::move(logger_));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, in order.
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // The records, each ended by a line feed.
  std::string text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  bool Contains(const std::string& line) const { return Count(line) > 0; }
  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += (l == line);
    return n;
  }

 private:
  // Written by whichever thread logs; read by the test.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> lk(this->mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      lines_.push_back(std::string(level.data(), level.size()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  static void Retire(std::shared_ptr<spdlog::logger> logger) {
    static std::mutex mutex;
    static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard<std::mutex> lock(mutex);
    retired->push_back(std::move(logger));
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace test
}  // namespace tavrel
