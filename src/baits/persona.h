// The fake person that the baits of one install name, and the record every content generator reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veq::baits {

// Canary data by token kind ("web", "aws_keys"), each a table of its values ("url", "id", ...).
using CanaryData = std::map<std::string, std::map<std::string, std::string>>;

struct Gen {
  std::string First;
  std::string Last;
  std::string Email;
  std::string User;
  std::int64_t Year = 0;
  CanaryData Canary;

  // The five-key table kept as the state's persona: "first", "last", "email", "user", "year".
  std::map<std::string, std::string> Persona() const;
  // One fake password in one of three shapes.
  std::string password() const;
  // count words drawn independently from the recovery-phrase word list (repeats allowed).
  std::vector<std::string> seed(int count) const;
};

// A fresh random persona with no canary data.
Gen NewGen();
// The persona stored in the state; a fresh one when the table has no "first" key.
Gen GenFromPersona(const std::map<std::string, std::string>& persona);

// The fixed pools the persona and the contents draw from.
const std::vector<std::string_view>& firstNames();
const std::vector<std::string_view>& lastNames();
const std::vector<std::string_view>& mailDomains();
const std::vector<std::string_view>& passwordWords();

// A well-known web service: the host of its sign-in site and the address of its sign-in page.
struct Site {
  std::string_view host;
  std::string_view login;
};
const std::vector<Site>& sites();

}  // namespace veq::baits
