// One established unicast transport over one link: the INIT/OPEN handshake,
// a reader thread (batches, sequence numbers, fragments, lease watchdog) and
// a writer thread (bounded send queue, keep-alives).
#pragma once

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/link/link.h"
#include "zenoh/wire/codec.h"
#include "zenoh/wire/messages.h"

namespace zenoh::detail {

using SteadyClock = std::chrono::steady_clock;

// Names the calling thread (shown by ps and debuggers).
void name_this_thread(const char* name);

// The smallest batch size a handshake accepts. A batch must hold a fragment
// header and some of the message; below this a peer could only make every
// send fail or cut messages into a flood of tiny fragments.
inline constexpr uint16_t kMinBatchSize = 128;

// What this node announces in a handshake.
struct LocalNode {
  wire::ZenohId zid;
  wire::WhatAmI whatami = wire::WhatAmI::kPeer;
  uint64_t lease_ms = 10000;  // also the longest lease a peer may ask of us
  int64_t keep_alive = 4;     // keep-alives per lease when idle
};

// Result of a handshake: the negotiated parameters of the link.
struct TransportParams {
  wire::ZenohId peer_zid;
  wire::WhatAmI peer_whatami = wire::WhatAmI::kPeer;
  uint8_t resolution = wire::kDefaultResolution;
  uint64_t sn_mask = 0x0fffffff;
  uint16_t batch_size = wire::kDefaultBatchSize;
  uint64_t patch = 0;
  uint64_t my_lease_ms = 10000;
  uint64_t peer_lease_ms = 10000;     // the peer's lease, capped to ours
  int64_t keep_alive = 4;             // keep-alives per (shorter) lease when idle
  uint32_t tx_initial_sn = 0;
  uint32_t rx_initial_sn = 0;
  bool opener = false;
};

class Transport;

// A handshake batch the acceptor takes: InitSyn and OpenSyn hold an id, a
// few fields, a cookie and extensions, a few hundred bytes at most. A
// larger one is no handshake, and must not make the acceptor hold up to
// the largest batch for each connection in its handshake.
inline constexpr size_t kMaxHandshakeBatch = 16 * 1024;

// The acceptor's side of the INIT/OPEN handshake, one batch at a time and
// no I/O: so that one thread can drive many handshakes, each answered as
// its batches come, and a blocking caller the same way.
class AcceptorHandshake {
 public:
  explicit AcceptorHandshake(const LocalNode& self) : self_(self) {}

  enum class Result {
    kReply,   // send `reply` and wait for the next batch
    kDone,    // send `reply` (the OpenAck): the link is open once it went
    kFailed,  // send `reply` (a CLOSE, or nothing) and end; *why says why
  };
  // The next batch from the peer (without its length prefix). `reply` is
  // replaced by the bytes to send, length prefix included.
  Result on_batch(const uint8_t* batch, size_t size, std::vector<uint8_t>& reply, std::string* why);
  // A valid InitSyn came (the first step), and its answer was made.
  bool answered_init() const { return stage_ != Stage::kInit; }
  // Once kDone: what was agreed.
  const TransportParams& params() const { return params_; }

  // Whether a batch is an InitSyn this acceptor would answer; if not,
  // *close_reason is the CLOSE to send (0: none) and *why says why.
  static bool valid_init_syn(const uint8_t* batch, size_t size, const LocalNode& self, uint8_t* close_reason,
                             std::string* why);

 private:
  enum class Stage { kInit, kOpen, kDone };
  LocalNode self_;
  Stage stage_ = Stage::kInit;
  std::array<uint8_t, 16> cookie_{};
  TransportParams params_;
};

// Memory for a large buffer straight from the system, given back to it the
// moment the buffer goes: the heap would keep what a flood of large
// messages made it grow to long after their links were closed.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr size_t kFromPages = 64 * 1024;  // bytes; smaller ones come from the heap
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) < kFromPages) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < kFromPages) ::operator delete(p);
    else ::munmap(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const PageAllocator<U>&) const { return false; }
};

// What may wait to be written to a node's links, counted by the memory it
// holds (batches, fragments included, and the one being written).
struct SendLimits {
  size_t link_bytes = 0;  // for one link; a message larger than this goes alone
  size_t node_bytes = 0;  // for all links of the node together
  // A link whose queue stays full this long without a write does not read.
  std::chrono::milliseconds stall{1000};
};

// The bytes waiting for all links of one node, shared by its transports.
// A link lags while more than a sixteenth of its bound waits in its queue
// (not what socket buffers took in). Each time the node's bound is reached,
// room is taken from a lagging link (it is closed), chosen as the links are
// then: one lagging for the stall time before one that has just begun to,
// the one holding most first; never the asking link, nor one keeping its queue short.
class SendBudget {
 public:
  explicit SendBudget(const SendLimits& limits) : limits_(limits) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  const SendLimits& limits() const { return limits_; }
  size_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend class Transport;
  void join(Transport* t);
  void leave(Transport* t);
  void charge(size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void release(size_t n) { total_.fetch_sub(n, std::memory_order_relaxed); }
  // True when `need` more bytes for `asking` fit within the node's bound,
  // after closing lagging links if that takes it.
  bool make_room(const Transport& asking, size_t need);

  const SendLimits limits_;
  std::atomic<size_t> total_{0};     // charged and released by the transports, under their own locks
  std::mutex mu_;                    // guards members_; taken after a transport's tx_mutex_, never before
  std::vector<Transport*> members_;  // transports between construction and destruction
};

// The memory all links of one node hold in messages that arrive in
// fragments and are not complete yet, shared by their transports. When a
// link's fragment finds the node's bound reached, the link holding the
// most is closed if it holds more than the one asking would, as a flooder
// does (discarding its message would only let it send the start of
// another at once); otherwise the asking link's own message is discarded.
class ReassemblyBudget {
 public:
  explicit ReassemblyBudget(size_t node_bytes) : node_bytes_(node_bytes) {}
  ReassemblyBudget(const ReassemblyBudget&) = delete;
  ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

  size_t node_bytes() const { return node_bytes_; }
  size_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  friend class Transport;
  void join(Transport* t);
  void leave(Transport* t);
  // Counts `need` more bytes for `asking` when they fit within the node's
  // bound, after closing the link holding the most if that takes it; false
  // when no other link holds more than `asking` would.
  bool take(Transport& asking, size_t need);
  void give_back(size_t n) { total_.fetch_sub(n, std::memory_order_relaxed); }

  const size_t node_bytes_;
  std::atomic<size_t> total_{0};
  std::mutex mu_;                    // guards members_; never taken with a transport's lock held
  std::vector<Transport*> members_;  // transports between construction and destruction
};

// FIFO of batches that reuses its slots: unlike a deque it allocates nothing
// once it has grown to its working size.
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity = 16) : slots_(capacity) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::vector<uint8_t>& front() { return slots_[head_]; }
  void push_back(std::vector<uint8_t>&& v) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(v);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // Gives back the slots a backlog made it grow to, once it is empty again.
  void shrink_when_empty(size_t keep) {
    if (size_ != 0 || slots_.size() <= keep) return;
    std::vector<std::vector<uint8_t>>(keep).swap(slots_);
    head_ = 0;
  }

 private:
  void grow() {
    std::vector<std::vector<uint8_t>> bigger(slots_.size() * 2);
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::vector<uint8_t>> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Receives what a transport reads; implemented by the session runtime.
// Called on the transport's reader thread.
class TransportOwner {
 public:
  virtual ~TransportOwner() = default;
  // Returns false when the message is not acceptable (the link is closed).
  // `reliable`: it came on the reliable channel.
  virtual bool on_network_message(Transport& t, const wire::NetworkMessage& msg, bool reliable) = 0;
  // The link is gone (close, end of stream, error, lease expiry).
  virtual void on_transport_closed(Transport& t) = 0;
  // What the node's links may hold waiting to be written; asked once, when
  // a transport is made. Null: nothing beyond the default per-link bound.
  virtual std::shared_ptr<SendBudget> send_budget() { return nullptr; }
  // What the node's links may hold of unfinished fragmented messages; asked
  // once, when a transport is made. Null: the transport keeps its own.
  virtual std::shared_ptr<ReassemblyBudget> reassembly_budget() { return nullptr; }
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Handshakes, to be done by the deadline; on failure return false with the
  // reason. `reader` keeps any bytes that arrived after the handshake's last
  // message. The acceptor marks *progress once a valid InitSyn arrived.
  static bool handshake_as_opener(Link& link, const LocalNode& self, SteadyClock::time_point deadline,
                                  wire::BatchReader& reader, TransportParams& out, std::string* why);
  static bool handshake_as_acceptor(Link& link, const LocalNode& self, SteadyClock::time_point deadline,
                                    wire::BatchReader& reader, TransportParams& out, std::string* why,
                                    HandshakeProgress* progress = nullptr);

  // The owner is held weakly: a callback may release the session, and the
  // reader then stops handing it messages instead of using a freed one.
  Transport(uint64_t id, std::unique_ptr<Link> link, TransportParams params, wire::BatchReader reader,
            std::weak_ptr<TransportOwner> owner, size_t queue_capacity);
  ~Transport();

  // Starts the reader and writer threads. False (with the reason) when the
  // system refuses a thread: nothing then runs and the link is shut.
  bool start(std::string* why);
  // Sends CLOSE (best effort) and shuts the link; the threads end soon after.
  void close(uint8_t reason);
  // Lets the writer flush and say CLOSE until flush_deadline, then forces
  // the link and waits for both threads (a caller that is one of them is
  // detached instead). Several links closed together share one deadline.
  void join(SteadyClock::time_point flush_deadline);
  void join() { join(SteadyClock::now() + std::chrono::seconds(1)); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  enum class SendMode {
    Control,  // declarations, queries, responses: never refused while the link
              // is up; a link past its bound of bytes when one comes does not
              // read, and is closed
    Block,    // waits for room in the queue: up to 5 s while the link writes,
              // up to the stall time when it writes nothing (it is closed then)
    Drop,     // refused at once when the queue is full (the newest goes)
  };
  // Frames one network message (fragmenting it if it exceeds the batch size)
  // and queues it. False when the link is closed or a Drop message found the
  // queue full.
  bool send(const wire::NetworkMessage& msg, bool reliable, SendMode mode);
  bool send_push(const wire::Push& msg, bool reliable, SendMode mode);

  uint64_t id() const { return id_; }
  const TransportParams& params() const { return params_; }
  const std::string& describe() const { return link_->describe(); }
  uint64_t dropped_messages() const { return dropped_.load(std::memory_order_relaxed); }
  // Bytes of memory waiting to be written to the link.
  size_t queued_bytes() const { return queued_bytes_.load(std::memory_order_relaxed); }
  // Closed by the node's budget to make room for other links.
  bool evicted() const { return evicted_.load(std::memory_order_acquire); }

 private:
  friend class SendBudget;
  friend class ReassemblyBudget;
  enum class Room { kYes, kLinkFull, kNodeFull };
  // Encodes the message into scratch_; false when it cannot be encoded.
  template <class Msg>
  bool encode_locked(const Msg& msg);
  // The memory the message in scratch_ will hold once queued, about.
  size_t cost_of_scratch() const;
  // Whether `need` more bytes may wait for the link now. tx_mutex_ held.
  Room room_locked(size_t need, SendMode mode);
  // Counts a batch in or out of what waits. tx_mutex_ held.
  void charge_locked(const std::vector<uint8_t>& batch);
  void release_locked(const std::vector<uint8_t>& batch);
  // Keeps a written batch's buffer for reuse, within kPoolBytes. tx_mutex_ held.
  void recycle_locked(std::vector<uint8_t> buf);
  // Closes a link that does not read, saying why. tx_mutex_ held.
  void give_up_locked(const std::string& why);
  // Closed by the node's budget to make room: shuts the link without its
  // lock (the caller holds another link's). SendBudget::mu_ held.
  void evict(const std::string& why);
  template <class Msg>
  bool send_impl(const Msg& msg, bool reliable, SendMode mode);
  // Appends the message encoded in scratch_ to the queue, framed or as
  // fragments; false when the batch size cannot carry it. tx_mutex_ held.
  bool enqueue_locked(bool reliable);
  // With nothing queued and the writer idle, writes the last queued batch
  // straight away without waiting on the socket; whatever the socket does
  // not take stays queued for the writer. tx_mutex_ held.
  void write_direct_locked();
  // Gives up on a peer that takes no data: closes and shuts the link. tx_mutex_ held.
  void abandon_locked();
  void write_batch(const uint8_t* bytes, size_t size);
  void reader_loop();
  void writer_loop();
  bool handle_batch(wire::Slice batch, std::string& why);
  bool dispatch(const wire::NetworkMessage& msg, bool reliable, std::string& why);
  bool accept_sn(bool reliable, uint32_t sn);
  bool handle_fragment(const wire::Fragment& f, std::string& why);
  struct Reassembly;
  // Makes room in `ra` for `more` bytes, counted in the node's budget;
  // false when the budget has none for this link.
  bool grow_reassembly(Reassembly& ra, size_t more);
  // Ends the message in `ra`, giving back a large buffer.
  void reset_reassembly(Reassembly& ra);
  std::vector<uint8_t> take_buffer();

  const uint64_t id_;
  std::unique_ptr<Link> link_;
  const TransportParams params_;
  wire::BatchReader reader_;  // reader thread only
  const std::weak_ptr<TransportOwner> owner_;  // fixed at construction; locked by the reader per message
  const size_t queue_capacity_;

  // Reader-thread state.
  bool peer_closed_ = false;          // the peer sent CLOSE
  uint32_t rx_last_sn_[2];            // [best effort, reliable]
  struct Reassembly {
    std::vector<uint8_t, PageAllocator<uint8_t>> buf;
    bool active = false;
    uint32_t next_sn = 0;
    size_t counted = 0;  // the capacity counted in the budget for buf
  } reassembly_[2];
  // The capacity of both reassembly buffers: written by the reader thread,
  // read by the budget when it looks for room.
  std::atomic<size_t> reassembly_bytes_{0};
  std::shared_ptr<ReassemblyBudget> rx_budget_;  // fixed at construction; never null

  // Send side, all guarded by tx_mutex_: written by the sending threads
  // (publishers, the reader thread's answers, the runtime's declarations) and
  // by the writer thread, which empties the queue.
  std::mutex tx_mutex_;
  std::condition_variable tx_cv_;     // queue gained an item, or closing
  std::condition_variable room_cv_;   // a batch was written (room may have come), or closing
  BatchQueue queue_{64};
  std::vector<std::vector<uint8_t>> pool_;  // spare batch buffers, reused
  size_t pool_bytes_ = 0;             // what pool_ holds
  uint32_t tx_sn_[2];                 // next SN per channel [best effort, reliable]
  bool closing_ = false;              // set by close(); no more sends accepted
  uint8_t close_reason_ = wire::close_reason::kGeneric;
  std::vector<uint8_t> scratch_;      // the message being queued, before framing
  bool full_ = false;                 // a message found the queue full since the last write
  SteadyClock::time_point full_since_;  // when, while full_

  bool writer_done_ = false;          // set by the writer thread when it ends; read by join()
  bool writer_busy_ = false;          // the writer thread is writing outside the lock
  SteadyClock::time_point last_write_;  // last write, by the writer thread or a direct sender

  std::atomic<bool> finished_{false};  // set by the reader thread when it ends
  std::atomic<uint64_t> dropped_{0};   // Drop messages refused; written by senders
  // What waits is written under tx_mutex_ and read by the node's budget
  // when it looks for room: the bytes, and since when more than a sixteenth
  // of the link's bound has waited (0: not now), in steady-clock ticks.
  std::atomic<size_t> queued_bytes_{0};
  std::atomic<int64_t> backlog_since_{0};
  std::atomic<bool> evicted_{false};   // set by the budget (under its mutex); read by senders and the reader
  std::shared_ptr<SendBudget> budget_;  // fixed at construction; never null

  std::thread reader_thread_;
  std::thread writer_thread_;
};

}  // namespace zenoh::detail
