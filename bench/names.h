// Made-up host names for the DNS filter's benches: the same seed gives the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace veq::bench {

// n names of 2 to 4 labels; another seed gives a list apart from this one's.
inline std::vector<std::string> Names(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const char* tlds[] = {"com", "net", "org", "ru", "xyz", "top"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    int labels = 2 + static_cast<int>(rng() % 3);
    for (int l = 0; l < labels - 1; ++l) {
      int len = 4 + static_cast<int>(rng() % 10);
      for (int k = 0; k < len; ++k) s.push_back(static_cast<char>('a' + rng() % 26));
      s.push_back('.');
    }
    s += tlds[rng() % 6];
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace veq::bench
