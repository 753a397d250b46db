// Loads the captured byte exchanges in vectors/*.hex: one batch per line,
// "A>B: <hex>" or "B>A: <hex>", hex including the 2-byte length prefix.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zwire_test {

struct CapturedBatch {
  std::string direction;       // "A>B" or "B>A"
  int line = 0;                // 1-based batch number in the file
  std::vector<uint8_t> bytes;  // with the length prefix
};

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    const int v = nibble(c);
    if (v < 0) continue;  // spaces are allowed for readability
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::runtime_error("odd number of hex digits: " + hex);
  return out;
}

inline std::string VectorPath(const std::string& name) { return std::string(ZWIRE_VECTOR_DIR) + "/" + name; }

inline std::vector<CapturedBatch> LoadCapture(const std::string& name) {
  std::ifstream in(VectorPath(name));
  if (!in) throw std::runtime_error("cannot open " + VectorPath(name));
  std::vector<CapturedBatch> out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad line in " + name + ": " + line);
    CapturedBatch b;
    b.direction = line.substr(0, colon);
    b.line = ++n;
    b.bytes = FromHex(line.substr(colon + 1));
    out.push_back(std::move(b));
  }
  return out;
}

inline const std::vector<std::string>& CaptureFiles() {
  static const std::vector<std::string> files = {
      "p2p_examples_pubsub.hex", "p2p_system_pubsub_query.hex", "p2p_router_style_peer.hex",
      "client_to_router.hex",    "p2p_fragment.hex",            "p2p_to_template_acceptor.hex",
  };
  return files;
}

}  // namespace zwire_test
