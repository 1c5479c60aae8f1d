// The dial cache: live answers first, the remembered ones when lookups fail.
#include "notify/dial.h"

#include <gtest/gtest.h>

namespace veq::notify {
namespace {

using Addrs = std::vector<std::string>;

// A resolver that answers from a table (an empty one: no answer) and counts its questions.
struct FakeLookup {
  // Keys are matched exactly, case included, so a test can tell which spelling reached the lookup.
  std::map<std::string, Addrs> answers;
  bool down = false;
  std::vector<std::string> asked;
  // The function keeps a pointer to this object, so the fake has to outlive the cache that uses
  // it.
  Lookup fn() {
    return [this](std::string_view host, std::chrono::milliseconds) -> Result<std::vector<platform::IpAddr>> {
      asked.emplace_back(host);
      if (down) return Fail("lookup: no DNS server answered");
      std::vector<platform::IpAddr> out;
      if (auto it = answers.find(std::string(host)); it != answers.end())
        for (const auto& a : it->second) out.push_back(*platform::IpAddr::Parse(a));
      return out;
    };
  }
};

// Each row starts a new cache, so no answer carries over from one row to the next. Hosts are
// spelled in mixed case on purpose: the entry has to keep the caller's spelling while the cached
// key is found in lower case.
TEST(DialCache, PicksLiveThenCachedAddresses) {
  struct Case {
    const char* name;
    AddressMap known;
    std::map<std::string, Addrs> answers;
    bool down;
    std::string host;
    int port;
    std::string want;  // the fixed-address entry, "" for none, "!" + text for an error
    bool looked;
  };
  const AddressMap cached{{"ntfy.example", {"10.0.0.2", "fd00::2"}}};
  for (const auto& c : std::vector<Case>{
           {"live answer replaces the cache", cached, {{"Ntfy.Example", {"10.0.0.9"}}}, false, "Ntfy.Example", 443,
            "Ntfy.Example:443:10.0.0.9", true},
           {"resolver down: cached order", cached, {}, true, "NTFY.example", 443,
            "NTFY.example:443:10.0.0.2,[fd00::2]", true},
           {"empty answer: cached", cached, {}, false, "ntfy.example", 8443, "ntfy.example:8443:10.0.0.2,[fd00::2]", true},
           {"neither", {}, {}, true, "ntfy.example", 443,
            "!resolve ntfy.example: lookup: no DNS server answered (and no cached address)", true},
           {"v4 literal", cached, {}, true, "127.0.0.1", 443, "", false},
           {"v6 literal", cached, {}, true, "::1", 443, "", false},
       }) {
    FakeLookup fake{c.answers, c.down, {}};
    DialCache d(c.known, fake.fn());
    auto got = d.Resolve({}, c.host, c.port);
    // Folds the three outcomes into one string: an error gets a "!" in front, a literal's missing
    // entry becomes "", and anything else is the entry itself.
    std::string text = !got ? "!" + got.error().message() : got->value_or("");
    EXPECT_EQ(text, c.want) << c.name;
    // For the two literals this proves that the resolver wasn't asked at all, not just that its
    // answer went unused.
    EXPECT_EQ(!fake.asked.empty(), c.looked) << c.name;
  }
}

TEST(DialCache, RefreshKeepsWhatFailsAndFoldsCase) {
  FakeLookup fake{{{"A.example", {"10.0.0.1", "10.0.0.3"}}, {"c.example", {"10.0.0.7"}}}, false, {}};
  // "B.Example" goes in with capitals and has to come out as "b.example" below, which checks the
  // folding in the constructor.
  DialCache d({{"B.Example", {"10.0.0.2"}}, {"c.example", {"10.0.0.4"}}}, fake.fn());
  d.Refresh({}, {});
  EXPECT_TRUE(fake.asked.empty());
  d.Refresh({}, {"A.example", "", "b.example", "192.168.0.1", "C.EXAMPLE"});
  // The empty name and the address literal are skipped; the other three are asked in order and in
  // their original spelling.
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"A.example", "b.example", "C.EXAMPLE"}));
  EXPECT_EQ(d.Snapshot(), (AddressMap{{"a.example", {"10.0.0.1", "10.0.0.3"}},
                                      {"b.example", {"10.0.0.2"}},
                                      {"c.example", {"10.0.0.4"}}}));  // no answer for "C.EXAMPLE" itself
  // A failing lookup has to leave the addresses learned by the earlier Refresh in place, both of
  // them and in the same order.
  fake.down = true;
  d.Refresh({}, {"a.example"});
  EXPECT_EQ(d.Snapshot().at("a.example"), (Addrs{"10.0.0.1", "10.0.0.3"}));
}

}  // namespace
}  // namespace veq::notify
