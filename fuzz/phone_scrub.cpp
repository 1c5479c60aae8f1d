// Credentials scrubbed from an arbitrary error text: none longer than 3 characters survives in
// any form (raw, path- or query-escaped).
#include <cstdlib>

#include <fmt/format.h>

#include "fuzz/machine.h"
#include "base/strings.h"
#include "notify/phone.h"

namespace {

std::string pathForm(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos;
    out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

std::string queryForm(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos;
    out += keep ? std::string(1, static_cast<char>(c)) : c == ' ' ? std::string("+") : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Input: a kind byte, then two secrets and the text, split at the first two NUL bytes. The text
// gets each secret in each form appended, so that every run has something to find.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  if (size < 1) return 0;
  std::string in(fuzz::Text(data + 1, size - 1));
  auto a = in.find('\0');
  auto b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  if (b == std::string::npos) return 0;
  std::string s1 = in.substr(0, a), s2 = in.substr(a + 1, b - a - 1), text = in.substr(b + 1);
  // "\x01" stands for each "[hidden]" when looking for survivors; secrets never hold one.
  if (s1.find('\x01') != std::string::npos || s2.find('\x01') != std::string::npos) return 0;
  config::PhoneConfig p;
  std::vector<std::string> secrets;
  switch (data[0] % 4) {
    case 0:
      p.Kind = "ntfy";
      p.Ntfy.Topic = s1;
      p.Ntfy.Token = s2;
      break;
    case 1:
      p.Kind = "pushover";
      p.Pushover.AppToken = s1;
      p.Pushover.UserKey = s2;
      break;
    case 2:
      p.Kind = "discord";
      p.Discord.WebhookURL = "https://discord.com/api/webhooks/" + s1 + "/" + s2;
      break;
    default:
      p.Kind = "email";
      p.Email.Password = s1;
  }
  for (const auto& s : {s1, s2}) {
    auto t = std::string(str::TrimSpace(s));
    text += t + pathForm(t) + queryForm(t);
  }
  std::string out = str::ReplaceAll(notify::hidden(p, text), "[hidden]", "\x01");
  std::vector<std::string> check;
  for (const auto& s : {s1, s2}) check.emplace_back(str::TrimSpace(s));
  if (p.Kind == "email") check.pop_back();
  if (p.Kind == "discord") {  // only pieces longer than 7 characters are held to be secret
    for (auto& c : check)
      if (c.size() <= 7 || c.find_first_of("/?&=") != std::string::npos || c == "webhooks") c.clear();
  }
  for (const auto& c : check) {
    if (c.size() <= 3) continue;
    for (const auto& form : {c, pathForm(c), queryForm(c)})
      if (out.find(form) != std::string::npos) std::abort();
  }
  return 0;
}
