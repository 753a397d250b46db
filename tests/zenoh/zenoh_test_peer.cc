// A second process for the session tests: opens a session from the JSON5 text
// given as its only argument, then obeys one command per line on stdin and
// answers on stdout (one line per answer, "ok ..." when a command is done).
//
//   sub KEY                      count samples; payload bytes 0..3 = sequence number
//   stats KEY                    -> "stats KEY <count> <missing> <reordered> <bytes of the last> <first> <last>
//                                    gaps=<gaps>": first and last sequence numbers seen (-1: none), and the
//                                    sequence numbers skipped, as ranges A-B, the first kGapsShown of them
//                                    ("+N" more after them)
//   pub KEY N HZ REL CC          publish N samples of 70 bytes at HZ; REL = reliable|besteffort, CC = block|drop
//   queryable KEY TEXT           complete queryable replying TEXT + the query payload
//   silent KEY                   queryable that keeps every query and never replies
//   get KEY TIMEOUT_MS PAYLOAD   -> "reply <text>" per reply, then "done <replies> <elapsed ms>"
//   links                        -> "links <count>"
//   quit
#include <zenoh.hxx>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lk(out_mutex);
  // One write with its line feed: the session's log lines go to the same
  // stream from other threads, and must not land between the two.
  std::cout << (line + "\n") << std::flush;
}

// Skipped ranges listed by "stats": enough to tell records lost at the start
// of a stream from records lost in its middle.
constexpr size_t kGapsShown = 8;

// Written by the subscriber's callback, read by "stats", both under m.
struct Counter {
  std::mutex m;
  uint64_t count = 0;
  uint64_t missing = 0;
  uint64_t reordered = 0;
  int64_t first = -1;
  int64_t last = -1;
  size_t last_size = 0;
  std::vector<std::pair<int64_t, int64_t>> gaps;  // the first kGapsShown skipped ranges
  uint64_t more_gaps = 0;                         // skipped ranges after those

  void skipped(int64_t from, int64_t to) {
    if (gaps.size() < kGapsShown) gaps.emplace_back(from, to);
    else more_gaps++;
  }
  std::string gaps_text() const {
    std::string t;
    for (const auto& [from, to] : gaps) {
      if (!t.empty()) t += ",";
      t += from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
    }
    if (more_gaps > 0) t += ",+" + std::to_string(more_gaps);
    return t.empty() ? "none" : t;
  }
};

uint32_t seq_of(const zenoh::Bytes& b) {
  uint32_t v = 0;
  if (b.size() >= 4) std::memcpy(&v, b.data(), 4);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zenoh_test_peer '<json5 configuration>'\n");
    return 2;
  }
  std::unique_ptr<zenoh::Session> session;
  try {
    session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(argv[1])));
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
    return 1;
  }
  say("ok open");
  std::map<std::string, std::shared_ptr<Counter>> counters;
  std::vector<zenoh::Subscriber<void>> subscribers;
  std::vector<zenoh::Queryable<void>> queryables;
  auto kept = std::make_shared<std::vector<zenoh::Query>>();
  auto kept_mutex = std::make_shared<std::mutex>();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "sub") {
        std::string key;
        in >> key;
        auto c = std::make_shared<Counter>();
        counters[key] = c;
        subscribers.push_back(session->declare_subscriber(
            zenoh::KeyExpr(key),
            [c](const zenoh::Sample& s) {
              std::lock_guard<std::mutex> lk(c->m);
              int64_t seq = seq_of(s.get_payload());
              if (c->last >= 0 && seq != c->last + 1) {
                if (seq > c->last) {
                  c->missing += static_cast<uint64_t>(seq - c->last - 1);
                  c->skipped(c->last + 1, seq - 1);
                } else {
                  c->reordered++;
                }
              }
              if (c->last < 0) {
                c->first = seq;
                if (seq > 0) {
                  c->missing += static_cast<uint64_t>(seq);
                  c->skipped(0, seq - 1);
                }
              }
              c->last = seq;
              c->count++;
              c->last_size = s.get_payload().size();
            },
            zenoh::closures::none));
        say("ok sub");
      } else if (cmd == "stats") {
        std::string key;
        in >> key;
        auto c = counters[key];
        if (!c) {
          say("stats " + key + " 0 0 0 0 -1 -1 gaps=none");
          continue;
        }
        std::lock_guard<std::mutex> lk(c->m);
        say("stats " + key + " " + std::to_string(c->count) + " " + std::to_string(c->missing) + " " +
            std::to_string(c->reordered) + " " + std::to_string(c->last_size) + " " + std::to_string(c->first) + " " +
            std::to_string(c->last) + " gaps=" + c->gaps_text());
      } else if (cmd == "pub") {
        std::string key, rel, cc;
        int n = 0, hz = 1000;
        in >> key >> n >> hz >> rel >> cc;
        zenoh::Session::PublisherOptions opts;
        opts.reliability = rel == "reliable" ? zenoh::Z_RELIABILITY_RELIABLE : zenoh::Z_RELIABILITY_BEST_EFFORT;
        opts.congestion_control = cc == "block" ? zenoh::Z_CONGESTION_CONTROL_BLOCK : zenoh::Z_CONGESTION_CONTROL_DROP;
        opts.is_express = true;
        opts.encoding = zenoh::Encoding("zenoh/serialized");
        auto pub = session->declare_publisher(zenoh::KeyExpr(key), std::move(opts));
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
          std::vector<uint8_t> payload(70, 0xAB);
          uint32_t seq = static_cast<uint32_t>(i);
          std::memcpy(payload.data(), &seq, 4);
          pub.put(zenoh::Bytes(std::move(payload)));
          next += std::chrono::microseconds(1000000 / hz);
          std::this_thread::sleep_until(next);
        }
        say("ok pub");
      } else if (cmd == "queryable" || cmd == "silent") {
        std::string key, text;
        in >> key >> text;
        zenoh::Session::QueryableOptions opts;
        opts.complete = true;
        if (cmd == "queryable") {
          queryables.push_back(session->declare_queryable(
              zenoh::KeyExpr(key),
              [key, text](const zenoh::Query& q) {
                std::string body = text;
                if (auto p = q.get_payload()) body += p->get().as_string();
                zenoh::Query::ReplyOptions ro;
                ro.encoding = zenoh::Encoding("zenoh/serialized");
                q.reply(zenoh::KeyExpr(key), zenoh::Bytes(body), std::move(ro));
              },
              zenoh::closures::none, std::move(opts)));
        } else {
          queryables.push_back(session->declare_queryable(
              zenoh::KeyExpr(key),
              [kept, kept_mutex](const zenoh::Query& q) {
                std::lock_guard<std::mutex> lk(*kept_mutex);
                kept->push_back(q);
              },
              zenoh::closures::none, std::move(opts)));
        }
        say("ok " + cmd);
      } else if (cmd == "get") {
        std::string key, payload;
        uint64_t timeout = 0;
        in >> key >> timeout >> payload;
        struct State {
          std::mutex m;
          std::condition_variable cv;
          bool done = false;
          int replies = 0;
        };
        auto st = std::make_shared<State>();
        auto start = std::chrono::steady_clock::now();
        zenoh::Session::GetOptions opts;
        opts.timeout_ms = timeout;
        opts.payload = zenoh::Bytes(payload);
        opts.encoding = zenoh::Encoding("zenoh/serialized");
        session->get(
            zenoh::KeyExpr(key), "",
            [st](const zenoh::Reply& r) {
              if (r.is_ok()) say("reply " + r.get_ok().get_payload().as_string());
              std::lock_guard<std::mutex> lk(st->m);
              st->replies++;
            },
            [st] {
              std::lock_guard<std::mutex> lk(st->m);
              st->done = true;
              st->cv.notify_all();
            },
            std::move(opts));
        std::unique_lock<std::mutex> lk(st->m);
        st->cv.wait(lk, [&] { return st->done; });
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("done " + std::to_string(st->replies) + " " + std::to_string(ms.count()));
      } else if (cmd == "links") {
        say("links " + std::to_string(zenoh::detail::session_link_count(*session)));
      } else if (cmd == "quit") {
        break;
      } else {
        say("error unknown command " + cmd);
      }
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
    }
  }
  {
    std::lock_guard<std::mutex> lk(*kept_mutex);
    kept->clear();
  }
  queryables.clear();
  subscribers.clear();
  session.reset();
  say("ok quit");
  return 0;
}
