// Helpers of the WAN session service tests beside the test kit's: a scratch
// folder and free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/expect.h"
#include "common/wait.h"

namespace wan_test {

namespace fs = std::filesystem;

// A folder of its own for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavrel-wan-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& text) const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

// A port for a listener of the code under test (SOCK_DGRAM: a loopback UDP
// one that was free a moment ago). The sessions listen on the wildcard
// address, where a port free on loopback may still be taken on another
// address, and parallel tests bind and connect all the time: a TCP port
// picked and let go can be gone before the session listens on it. So the
// pick is made on the wildcard address and stays bound until the process
// ends, with address reuse but never listening: a listener that asks for
// reuse too (the sessions' do) still gets the port, while no other bind,
// pick or outgoing connection can. Connecting to it is refused, as to a
// closed port.
inline uint32_t FreePort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("FreePort: no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(type == SOCK_STREAM ? INADDR_ANY : INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("FreePort: no port to be had");
  }
  if (type == SOCK_STREAM) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // held: the descriptor is never closed
  } else {
    ::close(fd);  // a UDP socket with reuse would take the listener's datagrams
  }
  return ntohs(a.sin_port);
}

}  // namespace wan_test
