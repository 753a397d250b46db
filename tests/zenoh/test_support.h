// Helpers for the session tests: free loopback ports, configuration texts,
// a child process running zenoh_test_peer, and waiting for conditions.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zenoh.hxx>

#include "common/child_status.h"
#include "common/wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace zenoh_test {

// The test kit's slow-build factor (common/wait.h).
using tavrel::test::kSlowBuild;

// The loopback address at `port` (0: any port).
inline sockaddr_in loopback(int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago (the kernel hands out ports in turn, so
// it stays free long enough for the test to bind it); SOCK_DGRAM for a UDP
// one (quic/).
inline int free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a = loopback();
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline zenoh::Session open_session(const std::string& text) {
  return zenoh::Session::open(zenoh::Config::from_str(text));
}

inline std::string endpoint(int port, const std::string& proto = "tcp") {
  return proto + "/127.0.0.1:" + std::to_string(port);
}

// Short leases and quick reconnection keep the tests fast.
// accept_ms 0 keeps the session's own handshake time-out.
inline std::string transport_text(int lease_ms, int accept_ms = 0) {
  return "transport: { unicast: { lease: " + std::to_string(lease_ms) + ", open_timeout: 2000" +
         (accept_ms > 0 ? ", accept_timeout: " + std::to_string(accept_ms) : std::string()) + " } }";
}

inline std::string peer_listen(int port, int lease_ms = 10000, int accept_ms = 0) {
  return "{ mode: 'peer', listen: { endpoints: ['" + endpoint(port) + "'] }, scouting: { multicast: { enabled: false } }, " +
         transport_text(lease_ms, accept_ms) + " }";
}

inline std::string peer_connect(int port, int lease_ms = 10000) {
  return "{ mode: 'peer', connect: { endpoints: ['" + endpoint(port) +
         "'], timeout_ms: 2000, retry: { period_init_ms: 100, period_max_ms: 400 } }, " + transport_text(lease_ms) +
         " }";
}

inline std::string router_listen(int port, int lease_ms = 10000) {
  return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port) + "'] }, " + transport_text(lease_ms) + " }";
}

inline std::string client_connect(int port, int lease_ms = 10000) {
  return "{ mode: 'client', connect: { endpoints: ['" + endpoint(port) +
         "'], timeout_ms: 2000, retry: { period_init_ms: 100, period_max_ms: 400 } }, " + transport_text(lease_ms) +
         " }";
}

// The shell functions that make the test certificates with the openssl
// command, in the current folder: key NAME (a P-256 key, or what KEY_ARGS
// asks genpkey for), ca NAME, leaf NAME CA SUBJECT_ALT_NAME.
inline const char* pki_shell_functions() {
  return "key() { openssl genpkey ${KEY_ARGS:--algorithm EC -pkeyopt ec_paramgen_curve:P-256} -out \"$1\" "
         "2>/dev/null; }\n"
         "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj /CN=$1 "
         "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; }\n"
         // leaf NAME CA SAN [DAYS]: valid from now on for DAYS (2); a negative
         // count ends its validity before it starts, so it has expired.
         "leaf() { key $1.key; openssl req -new -key $1.key -out $1.csr -subj /CN=$1 2>/dev/null;\n"
         "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\n' \"$3\" > $1.ext;\n"
         "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days ${4:-2} "
         "-extfile $1.ext 2>/dev/null; }\n";
}

// Certificates for tls/ and quic/ tests, made by the openssl command in a
// new temporary folder (returned; "" when openssl failed). Two authorities,
// ca1 and ca2; leaves named by IP address, as the endpoints are:
//   server, foreign_server (ca2)   127.0.0.1
//   other_name                     127.0.0.2 and elsewhere.example only
//   client, foreign_client (ca2)   clients
//   expired_client                 clients, expired (its validity ends a day before it starts)
// and leaves of ca1 that differ from a good one in one point each:
//   named_server        127.0.0.1 and localhost, for servers (key purpose)
//   cn_only_ip          no alternative name, CN 127.0.0.1
//   cn_only_localhost   no alternative name, CN localhost
//   server_for_clients  127.0.0.1 and localhost, key purpose clients only
//   purpose_client      CN gripper-1, key purpose clients
//   client_for_servers  CN gripper-1, key purpose servers only
// Each NAME has NAME.pem and NAME.key, every key P-256. No key outlives the
// test.
inline std::string make_test_pki() {
  char tmpl[] = "/tmp/zenoh-tls-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  std::string script =
      "set -e\n"
      "cd '" + dir + "'\n" + pki_shell_functions() +
      "ca ca1; ca ca2\n"
      "leaf server ca1 IP:127.0.0.1\n"
      "leaf other_name ca1 IP:127.0.0.2,DNS:elsewhere.example\n"
      "leaf foreign_server ca2 IP:127.0.0.1\n"
      "leaf client ca1 DNS:client\n"
      "leaf foreign_client ca2 DNS:client\n"
      "leaf expired_client ca1 DNS:client -1\n"
      // named NAME CA CN EXTENSION...: a leaf with the CN and extensions given.
      "named() { n=$1; c=$2; cn=$3; shift 3; key $n.key;\n"
      "  openssl req -new -key $n.key -out $n.csr -subj /CN=$cn 2>/dev/null;\n"
      "  printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > $n.ext;\n"
      "  for e in \"$@\"; do printf '%s\\n' \"$e\" >> $n.ext; done;\n"
      "  openssl x509 -req -in $n.csr -CA $c.pem -CAkey $c.key -CAcreateserial -out $n.pem -days 2 "
      "-extfile $n.ext 2>/dev/null; }\n"
      "named named_server ca1 router extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1,DNS:localhost\n"
      "named cn_only_ip ca1 127.0.0.1 extendedKeyUsage=serverAuth\n"
      "named cn_only_localhost ca1 localhost extendedKeyUsage=serverAuth\n"
      "named server_for_clients ca1 router extendedKeyUsage=clientAuth subjectAltName=IP:127.0.0.1,DNS:localhost\n"
      "named purpose_client ca1 gripper-1 extendedKeyUsage=clientAuth\n"
      "named client_for_servers ca1 gripper-1 extendedKeyUsage=serverAuth\n";
  std::ofstream(dir + "/make.sh") << script;
  if (std::system(("bash '" + dir + "/make.sh'").c_str()) != 0) return "";
  return dir;
}

// The key of a server leaf: what its handshakes cost the server is mostly
// the signature it makes with it.
enum class KeyType { kP256, kRsa2048, kRsa4096 };

inline const char* key_type_name(KeyType k) {
  switch (k) {
    case KeyType::kP256: return "p256";
    case KeyType::kRsa2048: return "rsa2048";
    case KeyType::kRsa4096: return "rsa4096";
  }
  return "?";
}

// What openssl genpkey is asked for such a key.
inline const char* genpkey_args(KeyType k) {
  switch (k) {
    case KeyType::kP256: return "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    case KeyType::kRsa2048: return "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
    case KeyType::kRsa4096: return "-algorithm RSA -pkeyopt rsa_keygen_bits:4096";
  }
  return "";
}

inline void remove_test_pki(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// The same certificates held by a test suite: made in SetUpTestSuite,
// removed in TearDownTestSuite, files found by name.
class TestPki {
 public:
  bool make() { return !(dir_ = make_test_pki()).empty(); }
  void remove() { remove_test_pki(dir_); }
  std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  const std::string& dir() const { return dir_; }
  // Once made: one more leaf of ca1 for 127.0.0.1, as "server" is, holding
  // a key of type `k`; false when openssl failed.
  bool add_server(const std::string& name, KeyType k) const {
    const std::string script = "set -e\ncd '" + dir_ + "'\n" + pki_shell_functions() + "KEY_ARGS='" +
                               genpkey_args(k) + "' leaf " + name + " ca1 IP:127.0.0.1\n";
    const std::string file = dir_ + "/make-" + name + ".sh";
    std::ofstream(file) << script;
    return !dir_.empty() && std::system(("bash '" + file + "'").c_str()) == 0;
  }
  // Certificates make_test_pki() made earlier in `dir`, instead of making
  // them (remove() would remove that folder too).
  void use(const std::string& dir) { dir_ = dir; }
  // Once made: a client leaf NAME.pem (DNS:client) under `intermediates`
  // authorities NAME_i1 (issued by `ca`) to NAME_iN, the file holding the
  // leaf and then each authority down to NAME_i1, as a client sends them;
  // its key NAME.key. Every key of what genpkey is given `key_args` ("" for
  // P-256); each certificate carries an extension of `filler` bytes that
  // means nothing, to make a chain of a given size. False when openssl
  // failed.
  bool add_chain(const std::string& name, const std::string& ca, int intermediates, const std::string& key_args,
                 size_t filler) const {
    const std::string script =
        "set -e\ncd '" + dir_ + "'\n" + pki_shell_functions() + (key_args.empty() ? "" : "export KEY_ARGS='" + key_args + "'\n") +
        "fill() { [ " + std::to_string(filler) + " -gt 0 ] || return 0; printf '1.3.6.1.4.1.32473.1=ASN1:FORMAT:HEX,"
        "OCTETSTRING:'; printf '%0" + std::to_string(2 * filler) + "d\\n' 0; }\n"
        "issuer=" + ca + "; chain=\n"
        "for i in $(seq 1 " + std::to_string(intermediates) + "); do n=" + name + "_i$i; key $n.key;\n"
        "  openssl req -new -key $n.key -out $n.csr -subj /CN=$n 2>/dev/null;\n"
        "  { printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n'; fill; } > $n.ext;\n"
        "  openssl x509 -req -in $n.csr -CA $issuer.pem -CAkey $issuer.key -CAcreateserial -out $n.pem -days 2 "
        "-extfile $n.ext 2>/dev/null;\n"
        "  issuer=$n; chain=\"$n.pem $chain\"; done\n"
        "key " + name + ".key; openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=" + name +
        " 2>/dev/null\n"
        "{ printf 'subjectAltName=DNS:client\\nbasicConstraints=CA:FALSE\\n'; fill; } > " + name + ".ext\n"
        "openssl x509 -req -in " + name + ".csr -CA $issuer.pem -CAkey $issuer.key -CAcreateserial -out " + name +
        ".leaf -days 2 -extfile " + name + ".ext 2>/dev/null\n"
        "cat " + name + ".leaf $chain > " + name + ".pem\n";
    const std::string file = dir_ + "/make-" + name + ".sh";
    std::ofstream(file) << script;
    return !dir_.empty() && std::system(("bash '" + file + "'").c_str()) == 0;
  }

 private:
  std::string dir_;
};

// The limit of a wait for something that must happen, with no time-out of the
// session's own to check: long enough for a loaded two-core machine, and a
// wait that holds returns at once.
constexpr int kEventWaitMs = 10000;

// Polls `cond` every 10 ms until it holds or timeout_ms passed.
inline bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Opens a session on another thread, for tests that must answer its
// handshake themselves while it opens.
class OpenInBackground {
 public:
  explicit OpenInBackground(const std::string& config)
      : thread_([this, config] {
          session_ = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(config)));
        }) {}
  ~OpenInBackground() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the open to finish.
  zenoh::Session& get() {
    if (thread_.joinable()) thread_.join();
    return *session_;
  }

 private:
  std::unique_ptr<zenoh::Session> session_;
  std::thread thread_;
};

// A program run as a child process, spoken to through its stdin/stdout. A
// child that dies of a signal, ends with a sanitizer report or does not end
// when asked fails the running test (common/child_status.h), whether or not
// the test looks at it.
class ChildProcess {
 public:
  // How long a child has to leave after "quit" before it is sent SIGTERM
  // (programs that read no commands, such as the router, end on that), and
  // then to leave after SIGTERM: ample for a sanitizer build's exit checks on
  // a loaded machine.
  static constexpr int kQuitLimitMs = 5000;
  static constexpr int kEndLimitMs = 20000;

  // `env`: "NAME=value" settings for the child only.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
      : program_(argv.empty() ? std::string() : argv[0]) {
    // The child's stdin is a socket so that writing to a child that died
    // fails (MSG_NOSIGNAL) instead of raising SIGPIPE here.
    int in_pipe[2], out_pipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, in_pipe) != 0 || ::pipe(out_pipe) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_child_ = in_pipe[1];
    from_child_ = out_pipe[0];
  }
  // Asks the child to leave ("quit", a paused child thawed first; then
  // SIGTERM) and drains its output meanwhile, so that one blocked on a full
  // pipe can.
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      send("quit");
      int status = 0;
      bool ended = wait_draining(kQuitLimitMs, status);
      bool terminated = false;
      if (!ended) {
        ::kill(pid_, SIGTERM);
        terminated = true;
        ended = wait_draining(kEndLimitMs, status);
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        tavrel::test::ReportChildEnd(program_ + " did not end within " + std::to_string(kEndLimitMs) +
                                     " ms of SIGTERM and was killed");
      } else if (!(terminated && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) {
        const std::string how = tavrel::test::AbnormalEnd(status);
        if (!how.empty()) tavrel::test::ReportChildEnd(program_ + " " + how);
      }
    }
    ::close(to_child_);
    ::close(from_child_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = ::send(to_child_, l.data(), l.size(), MSG_NOSIGNAL);
    (void)n;
  }

  // Next output line, or "" after timeout_ms.
  std::string read_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(from_child_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads lines until one is `wanted`; returns it, or "" on timeout.
  std::string read_until(const std::function<bool(const std::string&)>& wanted, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      std::string line = read_line(left);
      if (line.empty()) return "";
      if (wanted(line)) return line;
    }
  }

  // Reads lines until one starts with `prefix`; returns it, or "" on timeout.
  std::string expect(const std::string& prefix, int timeout_ms = 5000) {
    return read_until([&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, timeout_ms);
  }

  // Reads lines until one contains `text`; returns it, or "" on timeout.
  std::string find(const std::string& text, int timeout_ms = 5000) {
    return read_until([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout_ms);
  }

  // Sends a command and returns its answer line.
  std::string ask(const std::string& cmd, const std::string& prefix, int timeout_ms = 5000) {
    send(cmd);
    return expect(prefix, timeout_ms);
  }

  // Asks the child to end with SIGTERM; its exit status, or -1 when it ended
  // by the signal or had to be killed after timeout_ms. Another signal or a
  // sanitizer report fails the running test as in the destructor.
  int terminate(int timeout_ms = 3000) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill_now();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) {
      const std::string how = tavrel::test::AbnormalEnd(status);
      if (!how.empty()) tavrel::test::ReportChildEnd(program_ + " " + how);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The child's process id; -1 once it was reaped.
  pid_t pid() const { return pid_; }

  // Both do nothing once the child was reaped: kill(-1, ...) would reach
  // every process of the user.
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Waits up to timeout_ms for the child to end, reading and dropping its
  // output; true with its status when it ended.
  bool wait_draining(int timeout_ms, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{from_child_, POLLIN, 0};
      char discard[4096];
      if (::poll(&p, 1, 5) > 0 && ::read(from_child_, discard, sizeof discard) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // output closed: only the exit is left
      }
    }
  }

  std::string program_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buf_;
};

// A field of /proc/<pid>/status in MiB ("VmRSS:" resident now, "VmHWM:" the
// most it has been); -1 when the process is gone.
inline double status_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return -1;
}

// zenoh_test_peer as a child process.
class PeerProcess : public ChildProcess {
 public:
  explicit PeerProcess(const std::string& config, const std::vector<std::string>& env = {})
      : ChildProcess({ZENOH_TEST_PEER, config}, env) {}
};

// Counts of a "stats" answer: count, missing, reordered, size of the last;
// `line` is the whole answer, which also names the sequence numbers skipped.
struct Stats {
  uint64_t count = 0, missing = 0, reordered = 0, last_size = 0;
  std::string line;
};
inline Stats parse_stats(const std::string& line) {
  Stats s;
  s.line = line;
  char key[256];
  std::sscanf(line.c_str(), "stats %255s %lu %lu %lu %lu", key, &s.count, &s.missing, &s.reordered, &s.last_size);
  return s;
}

struct GetResult {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> replies;
  int drops = 0;
};

// Runs a get and waits for its drop callback; returns the elapsed time.
inline std::chrono::milliseconds run_get(zenoh::Session& s, const std::string& key, uint64_t timeout_ms, GetResult& r,
                                  const std::string& payload = "") {
  zenoh::Session::GetOptions opts;
  opts.timeout_ms = timeout_ms;
  if (!payload.empty()) opts.payload = zenoh::Bytes(payload);
  auto start = std::chrono::steady_clock::now();
  s.get(
      zenoh::KeyExpr(key), "",
      [&r](const zenoh::Reply& reply) {
        std::lock_guard<std::mutex> lk(r.m);
        r.replies.push_back(reply.is_ok() ? reply.get_ok().get_payload().as_string() : "<error>");
      },
      [&r] {
        std::lock_guard<std::mutex> lk(r.m);
        r.drops++;
        r.cv.notify_all();
      },
      std::move(opts));
  std::unique_lock<std::mutex> lk(r.m);
  r.cv.wait_for(lk, std::chrono::seconds(15), [&] { return r.drops > 0; });
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace zenoh_test
