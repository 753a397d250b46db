// Routes the default spdlog logger into memory for the duration of a test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tavrel {
namespace test {

// Replaces the default logger for as long as it lives. Captures should nest, because the
// destructor restores whichever logger was the default when this one was built.
class LogCapture {
 public:
  // Trace level, so even debug lines reach the sink.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  // Every line so far as "level|message" (level names of spdlog: info, warning, ...).
  std::vector<std::string> Lines() const { return sink_->Lines(); }

  // Matches whole lines only; a substring does not count.
  bool Contains(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  size_t Count(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += (l == line);
    return n;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Copies the lines under the lock that also guards sink_it_. Callers therefore search a
    // snapshot while other threads keep logging.
    std::vector<std::string> Lines() {
      std::lock_guard<std::mutex> lk(this->mutex_);
      return lines_;
    }

   protected:
    // Stores the level name and the raw payload, without spdlog's pattern, as in
    // "warning|Disconnected ...".
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size()) +
                       "|" + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace test
}  // namespace tavrel
