// Payload bytes of a sample, query or reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zenoh {

class Bytes {
 public:
  Bytes() = default;
  Bytes(std::vector<uint8_t> v) : data_(std::move(v)) {}
  Bytes(const std::string& s) : data_(s.begin(), s.end()) {}
  Bytes(std::string_view s) : data_(s.begin(), s.end()) {}
  Bytes(const char* s) : Bytes(std::string_view(s)) {}
  Bytes(const uint8_t* p, size_t n) : data_(p, p + n) {}

  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  const uint8_t* data() const { return data_.data(); }

  std::vector<uint8_t> as_vector() const { return data_; }
  std::string as_string() const { return std::string(data_.begin(), data_.end()); }

  // Direct access for the layer's own code; avoids a copy on the hot path.
  const std::vector<uint8_t>& vector() const { return data_; }
  std::vector<uint8_t>& vector() { return data_; }

  static Bytes from_raw(std::vector<uint8_t> v) { return Bytes(std::move(v)); }

 private:
  std::vector<uint8_t> data_;
};

}  // namespace zenoh
