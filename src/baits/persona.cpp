/*
 * Makes the fake person whose details fill the baits, and turns that person into a table of
 * strings and back. A new person is drawn from the fixed pools, with the user name and mail
 * address derived from the drawn name and year. Restoring starts from such a new person and
 * overwrites it with the stored values, which is why an unreadable year still ends up plausible.
 * Passwords and seed words are drawn anew on each call and aren't kept in the person.
 */
#include "baits/persona.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "baits/catalog.h"
#include "baits/random.h"
#include "base/strings.h"

namespace veq::baits {

const std::vector<std::string_view>& firstNames() {
  // Built once, on the first call, and alive until the program ends, so callers may hold on to the
  // reference. The views point at string literals and own nothing.
  static const std::vector<std::string_view> v = {"Jordan", "Taylor", "Casey",  "Morgan",  "Riley",
                                                  "Avery",  "Jamie",  "Quinn",  "Reese",   "Alex",
                                                  "Drew",   "Skyler", "Cameron", "Logan", "Parker"};
  return v;
}

const std::vector<std::string_view>& lastNames() {
  static const std::vector<std::string_view> v = {"Marsh",    "Holloway", "Brennan",   "Whitaker", "Calloway",
                                                  "Prescott", "Lindqvist", "Okafor",   "Delgado",  "Ashford",
                                                  "Kowalski", "Navarro",  "Fairbanks", "Thornton"};
  return v;
}

const std::vector<std::string_view>& mailDomains() {
  static const std::vector<std::string_view> v = {"gmail.com", "outlook.com", "yahoo.com", "proton.me", "gmx.com"};
  return v;
}

const std::vector<std::string_view>& passwordWords() {
  static const std::vector<std::string_view> v = {"Sunshine", "Thunder", "Maple",  "Granite", "Silver",
                                                  "Autumn",   "River",   "Copper", "Winter",  "Ocean",
                                                  "Stormy",   "Cedar",   "Golden", "Frosty"};
  return v;
}

const std::vector<Site>& sites() {
  static const std::vector<Site> v = {
      {"accounts.google.com", "https://accounts.google.com/signin"},
      {"www.paypal.com", "https://www.paypal.com/signin"},
      {"www.amazon.com", "https://www.amazon.com/ap/signin"},
      {"github.com", "https://github.com/login"},
      {"www.facebook.com", "https://www.facebook.com/login.php"},
      {"login.live.com", "https://login.live.com/login.srf"},
      {"www.netflix.com", "https://www.netflix.com/login"},
      {"discord.com", "https://discord.com/login"},
      {"store.steampowered.com", "https://store.steampowered.com/login/"},
      {"www.binance.com", "https://www.binance.com/en/login"},
      {"www.coinbase.com", "https://www.coinbase.com/signin"},
      {"x.com", "https://x.com/i/flow/login"},
      {"www.instagram.com", "https://www.instagram.com/accounts/login/"},
      {"www.ebay.com", "https://signin.ebay.com/signin/"},
      {"www.dropbox.com", "https://www.dropbox.com/login"},
  };
  return v;
}

Gen NewGen() {
  Gen g;
  g.First = pick(firstNames());
  g.Last = pick(lastNames());
  // rint(20) gives 0 to 19, hence 1980 to 1999. The user name below relies on this range: the year
  // modulo 100 has two digits without padding, so Jordan Marsh of 1987 becomes "jmarsh87".
  g.Year = 1980 + rint(20);
  g.User = str::ToLower(g.First.substr(0, 1) + g.Last) + std::to_string(g.Year % 100);
  g.Email = str::ToLower(g.First + "." + g.Last) + std::to_string(g.Year) + "@" + pick(mailDomains());
  return g;
}

Gen GenFromPersona(const std::map<std::string, std::string>& persona) {
  Gen g = NewGen();
  // "first" alone decides whether the table counts as a stored person. Once it is there, other
  // missing names become empty strings and aren't filled from the random person.
  if (!persona.contains("first")) return g;
  auto get = [&](const char* key) {
    auto it = persona.find(key);
    return it == persona.end() ? std::string() : it->second;
  };
  g.First = get("first");
  g.Last = get("last");
  g.Email = get("email");
  g.User = get("user");
  // The integer at the start of "year", blanks skipped; otherwise the random year stays.
  std::string year = get("year");
  std::size_t i = 0;
  while (i < year.size() && std::isspace(static_cast<unsigned char>(year[i]))) ++i;
  // A sign may lead the digits; from_chars takes only the minus.
  if (i + 1 < year.size() && year[i] == '+' && std::isdigit(static_cast<unsigned char>(year[i + 1]))) ++i;
  std::int64_t y = 0;
  // Parsing stops at the first character that isn't a digit, so "2001x" gives 2001. Empty text,
  // letters or a number too large for 64 bits set an error, and the random year from NewGen stays.
  auto [end, ec] = std::from_chars(year.data() + i, year.data() + year.size(), y);
  if (ec == std::errc() && end != year.data() + i) g.Year = y;
  return g;
}

std::map<std::string, std::string> Gen::Persona() const {
  // Canary is left out, so a person restored from this table has none until the caller sets it
  // again.
  return {{"first", First}, {"last", Last}, {"email", Email}, {"user", User}, {"year", std::to_string(Year)}};
}

std::string Gen::password() const {
  static constexpr std::string_view kSymbols = "!#$%&*";
  // The three shapes look like "Maple2021#", "aB3x-9KqZ-t07W" and "River#Ocean42". In the first,
  // the bound of the symbol draw has to equal the length of kSymbols, which is six.
  switch (rint(3)) {
    case 0:
      return pick(passwordWords()) + std::to_string(2015 + rint(10)) + kSymbols[static_cast<std::size_t>(rint(6))];
    case 1:
      return randAlnum(4, kAlphanumeric) + "-" + randAlnum(4, kAlphanumeric) + "-" + randAlnum(4, kAlphanumeric);
    default: {
      std::string first = pick(passwordWords());
      std::string second = pick(passwordWords());
      // The words are separate draws and may be the same; the number runs from 0 to 99 and isn't
      // padded, so it can be a single digit.
      return first + "#" + second + std::to_string(rint(100));
    }
  }
}

std::vector<std::string> Gen::seed(int count) const {
  std::vector<std::string> out;
  // A count of zero or less skips the loop and gives an empty list.
  for (int i = 0; i < count; ++i) out.push_back(pick(seedWords()));
  return out;
}

}  // namespace veq::baits
