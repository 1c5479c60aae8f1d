// SHA-256, the one hash the system's own records and file facts use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace veq {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::string_view data);
  // The 32-byte digest; the object is spent afterwards.
  std::string Sum();
  // The digest as 64 lower-case hexadecimal digits.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Sum(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 hexadecimal digits

}  // namespace veq
