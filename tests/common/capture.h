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

// The default spdlog logger of a test program: installed before main (while
// the program has one thread) and never replaced, since threads read the
// default logger through a plain pointer. It passes every record on to the
// active capture, or, with none, to the sinks the default logger had.
class RoutingLogger {
 public:
  static RoutingLogger& Get() {
    static RoutingLogger* router = new RoutingLogger();  // used until the process ends
    return *router;
  }

  spdlog::logger& logger() { return *logger_; }
  // Makes `capture` the records' destination (nullptr: the original sinks);
  // returns the previous one. A record being written meanwhile is finished
  // first, so none reaches a capture after it was taken away.
  std::shared_ptr<spdlog::sinks::sink> Route(std::shared_ptr<spdlog::sinks::sink> capture) {
    return sink_->Route(std::move(capture));
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::vector<spdlog::sink_ptr> original) : original_(std::move(original)) {}
    std::shared_ptr<spdlog::sinks::sink> Route(std::shared_ptr<spdlog::sinks::sink> capture) {
      std::lock_guard<std::mutex> lk(this->mutex_);
      capture.swap(capture_);
      return capture;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (capture_ != nullptr) {
        capture_->log(msg);
        return;
      }
      for (const auto& s : original_) {
        if (s->should_log(msg.level)) s->log(msg);
      }
    }
    void flush_() override {
      if (capture_ != nullptr) {
        capture_->flush();
        return;
      }
      for (const auto& s : original_) s->flush();
    }

   private:
    const std::vector<spdlog::sink_ptr> original_;
    std::shared_ptr<spdlog::sinks::sink> capture_;  // guarded by mutex_
  };

  RoutingLogger() {
    const std::shared_ptr<spdlog::logger> original = spdlog::default_logger();
    sink_ = std::make_shared<Sink>(original->sinks());
    logger_ = std::make_shared<spdlog::logger>(original->name(), sink_);
    logger_->set_level(original->level());
    logger_->flush_on(original->flush_level());
    spdlog::set_default_logger(logger_);
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Installs the routing logger during the program's static initialisation.
inline RoutingLogger& g_routing_logger = RoutingLogger::Get();

// Routes what the default spdlog logger records into memory for the lifetime
// of the object, then routes it back. Each record reads "level|message" with
// spdlog's level names (trace, debug, info, warning, error, critical).
// spdlog::set_level changes what is captured, as it does for any logger; the
// level given here holds until then, and the previous one is restored at the end.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace)
      : sink_(std::make_shared<Sink>()), previous_level_(RoutingLogger::Get().logger().level()) {
    RoutingLogger::Get().logger().set_level(level);
    previous_ = RoutingLogger::Get().Route(sink_);
  }
  ~LogCapture() {
    RoutingLogger::Get().Route(std::move(previous_));
    RoutingLogger::Get().logger().set_level(previous_level_);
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

  std::shared_ptr<Sink> sink_;
  const spdlog::level::level_enum previous_level_;
  std::shared_ptr<spdlog::sinks::sink> previous_;
};

}  // namespace test
}  // namespace tavrel
