/*
 * Joins two constant tables, the categories and their download sources, into one list that is
 * built on first use and shared from then on. The lookups, the defaults and the parser read that
 * list front to back, so ids come out in table order whatever order the person typed. The same
 * order fixes the mask bits: the entry at index i owns bit i, so moving or inserting an entry
 * changes what an existing mask means. ParseCategories checks typed ids against the list and
 * leaves the wording of a refusal to UnknownCategory.
 */
#include "razariraz/catalog.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace veq::razariraz {
namespace {

// Both hosts end in a slash because build() appends the file name directly: the stem "tif" gives
// ".../wildcard/tif-onlydomains.txt" on either mirror.
constexpr std::string_view kRawHost = "https://raw.githubusercontent.com/ostrel/dns-blocklists/main/wildcard/";
constexpr std::string_view kCdnHost = "https://cdn.jsdelivr.net/gh/ostrel/dns-blocklists@latest/wildcard/";
constexpr std::string_view kHome = "https://github.com/ostrel/dns-blocklists";

// `category` has to equal a Category ID exactly, since build() joins on it. `stem` feeds the file
// name, the source ID and both URLs, so changing it also changes the list's key in the store.
struct SourceRow {
  std::string_view category, stem, title;
  std::int64_t min, max;
};

constexpr SourceRow kSources[] = {
    {"malware", "tif", "Threat Intelligence Feeds", 100000, 4000000},
    {"malware", "fake", "Fake", 1000, 200000},
    {"ads", "multi", "Multi NORMAL", 50000, 1500000},
    {"ads", "popupads", "Pop-Up Ads", 5000, 600000},
    {"telemetry", "native.winoffice", "Microsoft Tracker", 50, 20000},
    {"telemetry", "native.apple", "Apple Tracker", 10, 10000},
    {"telemetry", "native.amazon", "Amazon Tracker", 10, 10000},
    {"telemetry", "native.samsung", "Samsung Tracker", 10, 10000},
    {"telemetry", "native.lgwebos", "LG webOS Tracker", 10, 10000},
    {"adult", "nsfw", "NSFW", 20000, 2000000},
    {"gambling", "gambling", "Gambling", 50000, 4000000},
    {"social", "social", "Social Networks", 1000, 100000},
    {"piracy", "anti.piracy", "Anti-Piracy", 5000, 600000},
    {"bypass", "doh-vpn-proxy-bypass", "Encrypted DNS/VPN/Tor/Proxy Bypass", 2000, 200000},
};

std::vector<Category> build() {
  std::vector<Category> t = {
      {"malware", "Malware, phishing & scams",
       "Sites that spread malware, steal logins, or run scams and fake shops. Adds to Defender's SmartScreen: it "
       "also covers programs that aren't browsers.",
       "", "", true, true, {}},
      {"ads", "Ads & trackers", "Ad servers, pop-ups, trackers and analytics, in browsers and in apps.",
       "A site that won't work without its ads may break: unblock it with one click.", "", true, true, {}},
      {"telemetry", "Device telemetry", "What Windows, Office, Apple and smart TVs report about you to their makers.",
       "Some Microsoft and Apple features that rely on it may stop working.", "", false, false, {}},
      {"adult", "Adult content (NSFW)", "Pornography and other adult sites.", "", "", false, false, {}},
      {"gambling", "Gambling", "Betting, casino and lottery sites.", "", "", false, false, {}},
      {"social", "Social media", "Facebook, Instagram, TikTok, X, Snapchat and other social networks.",
       "Blocks their apps too. A server your phone alerts use stays open.", "", false, false, {}},
      {"piracy", "Piracy", "Pirated software, film and music sites, where cracked programs often carry malware.", "",
       "", false, false, {}},
      {"bypass", "DNS bypass (encrypted DNS, VPNs, proxies)",
       "Services that let browsers and apps skip RazAriraz: public encrypted DNS, free VPNs and proxies, Tor.",
       "Can stop your own VPN app from connecting or signing in (it blocks VPN providers' sites), and iCloud Private "
       "Relay. Use a VPN? Leave this off, or unblock your VPN's site in Lately blocked.",
       "can stop VPN apps", false, false, {}},
  };
  // Rows are attached in the order of kSources, so "malware" gets "tif" before "fake". A row whose
  // category matches no entry adds nothing and raises no error; the test's total of 14 sources
  // would show the loss.
  for (const auto& s : kSources) {
    for (auto& c : t) {
      if (c.ID != s.category) continue;
      std::string file = fmt::format("{}-onlydomains.txt", s.stem);
      // The braces fill Source by position, so this order must follow the fields in the header,
      // with the raw host ahead of the CDN.
      c.Sources.push_back(Source{fmt::format("ostrel-{}", s.stem), fmt::format("Ostrel {}", s.title),
                                 {fmt::format("{}{}", kRawHost, file), fmt::format("{}{}", kCdnHost, file)},
                                 std::string(kHome), "GPL-3.0", s.min, s.max});
    }
  }
  return t;
}

// An id as the refusal shows it: in double quotes, cut to 40 bytes with "…" when longer.
std::string quoteCut(std::string_view s) {
  if (s.size() > 40) return fmt::format("\"{}…\"", s.substr(0, 40));
  return fmt::format("\"{}\"", s);
}

}  // namespace

const std::vector<Category>& Categories() {
  // Built once, on the first call, even when threads race for it. The vector is const and stays
  // put, which lets other functions hand out pointers and views into it.
  static const std::vector<Category> table = build();
  return table;
}

// The pointer leads into the shared table, so the caller doesn't own it. The match is exact and
// case matters; ParseCategories lower-cases its text first.
const Category* CategoryByID(std::string_view id) {
  for (const auto& c : Categories())
    if (c.ID == id) return &c;
  return nullptr;
}

std::vector<std::string> DefaultCategories() {
  std::vector<std::string> out;
  for (const auto& c : Categories())
    if (c.Default) out.push_back(c.ID);
  return out;
}

std::vector<std::string> NormalizeCategories(const std::set<std::string, std::less<>>& ids) {
  std::vector<std::string> out;
  for (const auto& c : Categories())
    if (ids.contains(c.ID)) out.push_back(c.ID);
  return out;
}

std::string_view CategoryOfBit(std::uint8_t mask) {
  const auto& t = Categories();
  // The mask has 8 bits, so a ninth category could not be represented and the loop stops at 8. For
  // 0b00100010 bits 1 and 5 are set, and index 1 wins.
  for (std::size_t i = 0; i < t.size() && i < 8; ++i)
    if (mask & (1u << i)) return t[i].ID;
  return "";
}

Error UnknownCategory(std::string_view id) {
  std::vector<std::string> ids;
  for (const auto& c : Categories()) ids.push_back(c.ID);
  return Error(fmt::format("no RazAriraz list called {} (there are: {})", quoteCut(id), str::Join(ids, ", ")),
               kUnknownCategory);
}

Result<std::vector<std::string>> ParseCategories(std::string_view text) {
  std::string s = str::ToLower(str::TrimSpace(text));
  // These words count only as the whole text. In "off,ads" the part "off" is looked up as an id
  // and refused.
  if (s.empty() || s == "0" || s == "off" || s == "none" || s == "false") return std::vector<std::string>{};
  if (s == "all") {
    std::vector<std::string> all;
    for (const auto& c : Categories()) all.push_back(c.ID);
    return all;
  }
  if (s == "1" || s == "on" || s == "true" || s == "default" || s == "recommended") return DefaultCategories();
  // The set drops repeats: "ads, malware, ads" leaves two ids, which NormalizeCategories then puts
  // in table order.
  std::set<std::string, std::less<>> picked;
  for (const auto& raw : str::Split(s, ",")) {
    auto part = str::TrimSpace(raw);
    // Empty parts are skipped, so a stray comma does no harm and " , ," yields an empty choice.
    if (part.empty()) continue;
    // One unknown id refuses the whole text; ids picked before it are not returned.
    if (!CategoryByID(part)) return Fail(UnknownCategory(part));
    picked.emplace(part);
  }
  return NormalizeCategories(picked);
}

}  // namespace veq::razariraz
