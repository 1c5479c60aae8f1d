/*
 * Runs the fetch code against generated keys and a local https site. Signed writes the build's
 * settings and keys into a test machine root, and SiteTest puts a running Site on top of it, so
 * tests without a network need only the first. Most tests are tables whose rows publish or alter
 * something, call one function and compare the result or the error's text. Several rows break just
 * one rule and keep the rest valid, so the expected message shows which check refused.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/strings.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "update/internal.h"
#include "update/testing/release_site.h"

namespace veq::update {
namespace {

using namespace update::testing;
using ::veq::testing::HttpsServer;
using ::veq::testing::IsOk;

// Has the shape of a SHA-256, so it passes the manifest's checks, but it isn't the digest of any
// list served here.
const std::string kDigest(64, 'a');

// The base fixture is set up first because the settings are written under its root.
class Signed : public ::veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    WriteSettings(root(), keys_);
  }
  // Returns the bare manifest text; a test has to wrap it with Envelope to get it signed.
  std::string Stable(std::string_view version = "v1.2.3") {
    return ManifestJSON("stable", version, {{"SHA256SUMS.txt", kDigest}});
  }
  Keys keys_;
};

// An envelope padded with blanks to exactly n bytes.
std::string PadTo(std::string envelope, std::size_t n) {
  // The blanks go in before the closing brace, where JSON allows them, so only the size changes. n
  // must not be smaller than the envelope, or the unsigned subtraction wraps around.
  envelope.insert(envelope.size() - 1, n - envelope.size(), ' ');
  return envelope;
}

// Each row goes through all of ReadManifest: envelope, signature, manifest fields. The sizes 65536
// and 65537 sit on both sides of the cap, and each of the three trusted keys has to work by
// itself.
TEST_F(Signed, EnvelopeAndManifestTable) {
  const auto& k = keys_.Trusted;
  struct Case {
    std::string name;
    std::function<std::string()> bytes;
    std::string channel;
    std::string err;  // empty: read
  } cases[] = {
      {"first key", [&] { return Envelope(Stable(), k[0]); }, "stable", ""},
      {"second key", [&] { return Envelope(Stable(), k[1]); }, "stable", ""},
      {"third key", [&] { return Envelope(Stable(), k[2]); }, "stable", ""},
      {"unknown key", [&] { return Envelope(Stable(), keys_.Unknown); }, "stable",
       "update manifest: release signature is INVALID: not installing"},
      {"65536 bytes", [&] { return PadTo(Envelope(Stable(), k[0]), 65536); }, "stable", ""},
      {"65537 bytes", [&] { return PadTo(Envelope(Stable(), k[0]), 65537); }, "stable", "update manifest: too large"},
      {"a third key",
       [&] {
         // Reopens a correctly signed envelope and adds a field. The signature still holds, so
         // only the envelope's check for unknown fields can refuse it.
         auto e = Envelope(Stable(), k[0]);
         return e.substr(0, e.size() - 1) + R"(,"extra":"x"})";
       },
       "stable", "update manifest: unknown field \"extra\""},
      {"empty manifest", [&] { return R"({"manifest":"","signature":")" + B64(std::string(64, 's')) + "\"}"; },
       "stable", "update manifest: malformed"},
      {"63-byte signature",
       [&] { return R"({"manifest":")" + B64(Stable()) + R"(","signature":")" + B64(std::string(63, 's')) + "\"}"; },
       "stable", "update manifest: release signature is malformed"},
      {"flipped manifest",
       [&] {
         std::string m = Stable();
         std::string sig = B64(Ed25519Sign(k[0].Private, m));
         // Changes v1.2.3 into v1.2.4 after signing: offset 5 is the last digit. The result is
         // still a well-formed manifest, which leaves the signature as the only thing wrong.
         m[m.find("v1.2.3") + 5] = '4';
         return R"({"manifest":")" + B64(m) + R"(","signature":")" + sig + "\"}";
       },
       "stable", "update manifest: release signature is INVALID: not installing"},
      {"wrong channel", [&] { return Envelope(ManifestJSON("beta", "v1.2.3", {{"SHA256SUMS.txt", kDigest}}), k[0]); },
       "stable", "update manifest: for the \"beta\" channel, found where the stable channel's belongs"},
      {"beta on stable",
       [&] { return Envelope(ManifestJSON("stable", "v1.3.0-beta.1", {{"SHA256SUMS.txt", kDigest}}), k[0]); },
       "stable", "update manifest: the stable channel's manifest names the beta v1.3.0-beta.1"},
      {"release on beta", [&] { return Envelope(ManifestJSON("beta", "v1.3.0", {{"SHA256SUMS.txt", kDigest}}), k[0]); },
       "beta", ""},
      {"no channel", [&] { return Envelope(Stable(), k[0]); }, "Stable", "update manifest: no channel \"Stable\""},
      {"not a version", [&] { return Envelope(Stable(" v1.2.3"), k[0]); }, "stable",
       "update manifest: \" v1.2.3\" is not a release version"},
      {"no lists", [&] { return Envelope(ManifestJSON("stable", "v1.2.3", {}), k[0]); }, "stable",
       "update manifest: v1.2.3 has no checksum lists"},
      {"unknown list", [&] { return Envelope(ManifestJSON("stable", "v1.2.3", {{"SUMS.txt", kDigest}}), k[0]); },
       "stable", "update manifest: unknown checksum list \"SUMS.txt\""},
      {"short digest",
       [&] { return Envelope(ManifestJSON("stable", "v1.2.3", {{"SHA256SUMS.txt", std::string(63, 'a')}}), k[0]); },
       "stable", "update manifest: SHA256SUMS.txt: \"" + std::string(63, 'a') + "\" is not a SHA-256"},
      {"upper-case digest",
       [&] { return Envelope(ManifestJSON("stable", "v1.2.3", {{"SHA256SUMS.txt", std::string(64, 'F')}}), k[0]); },
       "stable", ""},
      {"notes 4000",
       [&] {
         // Exactly at the limit. Carriage returns are all removed by cleanNotes, so this also
         // shows that notes which end up empty are accepted.
         return Envelope(ManifestJSON("stable", "v1.2.3", {{"SHA256SUMS.txt", kDigest}}, std::string(4000, '\r')), k[0]);
       },
       "stable", ""},
      {"notes 4001",
       [&] {
         // One byte over. It's refused although cleaning would leave nothing, because the length
         // is measured first.
         return Envelope(ManifestJSON("stable", "v1.2.3", {{"SHA256SUMS.txt", kDigest}}, std::string(4001, '\r')), k[0]);
       },
       "stable", "update manifest: the notes are too long"},
      {"wrong kind",
       [&] {
         std::string m = Stable();
         // 19 is the length of the text replaced. The change is made before signing, so the
         // signature is good and the kind check has to refuse it.
         m.replace(m.find("veq-update-manifest"), 19, "something-else");
         return Envelope(m, k[0]);
       },
       "stable", "update manifest: not a manifest (kind \"something-else\")"},
      {"schema 2",
       [&] {
         std::string m = Stable();
         // Replaces the 10 characters of "schema":1, again before signing, to reach the schema
         // check with a valid signature.
         m.replace(m.find("\"schema\":1"), 10, "\"schema\":2");
         return Envelope(m, k[0]);
       },
       "stable", "update manifest: schema 2, this version reads 1"},
      {"extra manifest key",
       [&] {
         std::string m = Stable();
         // Unlike the envelope, the signed document may hold unknown keys, so a manifest that
         // gains a field can still be read.
         return Envelope(m.substr(0, m.size() - 1) + R"(,"mirror":"x"})", k[0]);
       },
       "stable", ""},
  };
  for (const auto& c : cases) {
    auto r = ReadManifest(c.bytes(), c.channel);
    if (c.err.empty()) {
      EXPECT_THAT(r, IsOk()) << c.name;
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which is there only when
      // the call failed.
      ASSERT_FALSE(r) << c.name;
      // The whole message is compared, so a row can't pass by failing at a different check.
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST_F(Signed, KeyListsOfTheBuild) {
  const auto& k = keys_.Trusted;
  std::string m = Stable();
  // Signed with the second key and reused under three different settings, so the outcome depends
  // on the key lists alone.
  std::string sig = B64(Ed25519Sign(k[1].Private, m));
  // A revoked key verifies nothing, even listed among the trusted.
  WriteSettings(root(), B64(k[0].Public) + "," + B64(k[1].Public), B64(k[1].Public));
  auto st = VerifySignature(m, sig);
  // The first key is still trusted here, so the failure is an invalid signature and not a missing
  // key.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "release signature is INVALID: not installing");
  // Malformed and repeated entries are skipped; the rest still count.
  WriteSettings(root(), " notbase64 ," + B64("short") + "," + B64(k[0].Public) + "," + B64(k[0].Public) + ", " +
                            B64(k[1].Public) + " ");
  // Of the five filled entries, two don't decode to 32 bytes and one repeats the first key, which
  // leaves two.
  EXPECT_EQ(TrustedKeys().size(), 2u);
  // The signature is padded with blanks and a newline, as text read from a file may be;
  // VerifySignature trims it before decoding.
  EXPECT_TRUE(VerifySignature(m, "  " + sig + "\n"));
  WriteSettings(root(), "");
  st = VerifySignature(m, sig);
  ASSERT_FALSE(st);
  // With no key left the message blames the build's key, not the signature, which is the same one
  // that was accepted above.
  EXPECT_EQ(st.error().message(), "bad built-in release key");
}

// Adds a running update site to the keys and settings of Signed.
class SiteTest : public Signed {
 protected:
  void SetUp() override {
    Signed::SetUp();
    site_ = std::make_unique<Site>();
    ASSERT_TRUE(site_->ok()) << site_->server().error();
  }
  void TearDown() override {
    // Takes things down in the reverse order of SetUp: the site goes while the machine root
    // beneath it still exists.
    site_.reset();
    Signed::TearDown();
  }
  Context Ctx() { return Context::WithTimeout(std::chrono::seconds(60)); }
  void Redirect(const std::string& from, const std::string& to) {
    // The handler runs later, when a request comes in, so it keeps its own copy of the target
    // address.
    site_->server().Handle("GET", from, [to](const auto&) {
      HttpsServer::Reply r;
      r.Status = 302;
      r.Headers = {{"Location", to}};
      return r;
    });
  }
  std::unique_ptr<Site> site_;
};

// A build that names no update site says so plainly, at the check and at any download.
class NoSite : public ::veq::testing::MachineRootFixture {};
// This fixture writes no settings, so the build has no host. Both ways in, Find and a direct get,
// must give the same plain message.
TEST_F(NoSite, TheCheckSaysThisBuildHasNoUpdateSite) {
  EXPECT_FALSE(HasUpdateSite());
  auto ctx = Context::WithTimeout(std::chrono::seconds(60));
  auto rel = Find(ctx, "stable");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "this build has no update site, so it can't look for updates or download them");
  // The address has an empty host, just like the build. The missing site must be reported before
  // the address is judged.
  auto got = get(ctx, "https:///x", 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), ErrNoUpdateSite().message());
}

TEST_F(SiteTest, GetRules) {
  const std::string base = "https://" + std::string(kHost);
  site_->Serve("/ok", "hello");
  // Builds a chain in which each address adds one hop: /r2 reaches /ok after two redirects, which
  // is allowed, and /r3 needs a third.
  Redirect("/r1", base + "/ok");
  Redirect("/r2", base + "/r1");
  Redirect("/r3", base + "/r2");
  // The next three targets each differ from the update host in one respect: another host, plain
  // http, or a port.
  Redirect("/off", "https://elsewhere.test/ok");
  Redirect("/plain", "http://" + std::string(kHost) + "/ok");
  Redirect("/port", base + ":8443/ok");
  // Each request below has a cap of 100 bytes, so /big is one byte over and /fits is exactly at
  // the limit.
  site_->Serve("/big", std::string(101, 'x'));
  site_->Serve("/fits", std::string(100, 'x'));
  site_->server().Handle("GET", "/stream", [](const auto&) {
    HttpsServer::Reply r;
    r.Body = std::string(101, 'x');
    // A chunked reply declares no length, so the limit has to be noticed from the bytes received,
    // not from a header.
    r.Chunked = true;
    return r;
  });
  struct Case {
    std::string url;
    std::string want;  // body, or the error's text after "!"
  } cases[] = {
      {base + "/ok", "hello"},
      {base + "/r2", "hello"},
      {base + "/r3", "!too many redirects"},
      {base + "/off", "!refusing a redirect off the update site, to \"https://elsewhere.test/ok\""},
      {base + "/plain", "!refusing a redirect off the update site, to \"http://" + std::string(kHost) + "/ok\""},
      {base + "/port", "!refusing a redirect off the update site, to \"" + base + ":8443/ok\""},
      {base + "/fits", std::string(100, 'x')},
      {base + "/big", "!/big: response too large"},
      {base + "/stream", "!/stream: response too large"},
      {base + "/missing", "!/missing: HTTP 404"},
      {"http://" + std::string(kHost) + "/ok",
       "!refusing to download from \"http://" + std::string(kHost) + "/ok\": updates come only from https://" +
           std::string(kHost)},
      {"https://user@" + std::string(kHost) + "/ok", "!refusing to download from \"https://user@" +
                                                         std::string(kHost) +
                                                         "/ok\": updates come only from https://" + std::string(kHost)},
      {site_->server().BaseURL() + "/ok", "!refusing to download from \"" + site_->server().BaseURL() +
                                              "/ok\": updates come only from https://" + std::string(kHost)},
  };
  for (const auto& c : cases) {
    auto got = get(Ctx(), c.url, 100);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.url;
      // Looks for the text within the message, since an error from the transfer, such as a refused
      // redirect, arrives wrapped with "fetch <path>".
      EXPECT_NE(got.error().message().find(c.want.substr(1)), std::string::npos) << c.url << ": " << got.error().message();
    } else {
      ASSERT_THAT(got, IsOk()) << c.url;
      EXPECT_EQ(*got, c.want);
    }
  }
  auto requests = site_->server().Requests();
  ASSERT_FALSE(requests.empty());
  // The first request comes from the first row, so there must be at least one to look at.
  EXPECT_EQ(requests[0].Header("User-Agent"), "veq-updater");
}

// Begins with a release that works, then spoils one thing per row. The rows that alter served
// files use a tag of their own, so v1.2.3 stays intact for the others.
TEST_F(SiteTest, SignedSums) {
  const auto& k = keys_.Trusted;
  std::string sums = site_->PublishFiles("v1.2.3", {{"a.exe", "program"}}, k[2]);
  Release r;
  // No lists are set, so the signature alone vouches for the checksum list here.
  r.Tag = "v1.2.3";
  auto got = signedSums(Ctx(), r);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, sums);
  // Now a manifest digest is present too, in upper case, and must match although the computed one
  // may differ in letter case.
  r.Lists["SHA256SUMS.txt"] = str::ToUpper(Sha256Hex(sums));
  EXPECT_TRUE(signedSums(Ctx(), r));

  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::string err;
  } cases[] = {
      {"manifest names another list", [&](Release& x) { x.Lists["SHA256SUMS.txt"] = kDigest; },
       "SHA256SUMS.txt isn't the one the signed manifest names: not installing"},
      {"no list for this system", [&](Release& x) { x.Lists = {{"SHA256SUMS-linux.txt", kDigest}}; },
       "release v1.2.3 has no files for this system (no SHA256SUMS.txt)"},
      {"not a version", [&](Release& x) { x.Tag = "dev"; }, "refusing \"dev\": not a release version"},
      {"list missing", [&](Release& x) { x.Tag = "v1.2.4"; },
       "release v1.2.4: /releases/v1.2.4/SHA256SUMS.txt: HTTP 404"},
      {"signed by an unknown key",
       [&](Release& x) {
         x.Tag = "v1.2.5";
         // The list and its signature are both served and well formed; only the key is not among
         // the trusted.
         site_->PublishFiles("v1.2.5", {{"a.exe", "program"}}, keys_.Unknown);
       },
       "release signature is INVALID: not installing"},
      {"signature missing",
       [&](Release& x) {
         x.Tag = "v1.2.6";
         // Serves the list without its .sig file, so the second download fails and its 404 is
         // reported as a release that isn't signed.
         site_->Serve("/releases/v1.2.6/SHA256SUMS.txt", sums);
       },
       "release v1.2.6 is not signed (no SHA256SUMS.txt.sig): /releases/v1.2.6/SHA256SUMS.txt.sig: HTTP 404"},
      {"list flipped",
       [&](Release& x) {
         x.Tag = "v1.2.7";
         std::string flipped = sums;
         // Alters one digit inside the first digest. The choice between 1 and 0 makes sure that
         // the character really changes, whatever it was.
         flipped[3] = flipped[3] == '0' ? '1' : '0';
         site_->Serve("/releases/v1.2.7/SHA256SUMS.txt", flipped);
         // The signature is made with a trusted key, but over the unaltered list.
         site_->Serve("/releases/v1.2.7/SHA256SUMS.txt.sig", SigText(sums, k[0]));
       },
       "release signature is INVALID: not installing"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh release without lists, so a change made by one doesn't reach
    // the next.
    Release x;
    x.Tag = "v1.2.3";
    c.change(x);
    auto res = signedSums(Ctx(), x);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.err) << c.name;
  }
}

// Covers the choice between channels, the wording when there's nothing to offer, and the refusal
// of a version older than one already seen. The beta rows show that a beta user is offered the
// newer of the two channels' releases.
TEST_F(SiteTest, FindTable) {
  const auto& k = keys_.Trusted;
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string channel;
    std::string seen;
    std::string want;  // tag, or the error after "!"
  } cases[] = {
      {"stable", [&] { site_->Publish("stable", "v1.3.0", {}, k[0]); }, "stable", "", "v1.3.0"},
      {"beta behind stable",
       [&] {
         // v1.3.0-beta.4 comes before v1.3.0 in version order, so the beta channel has to answer
         // with the stable release.
         site_->Publish("stable", "v1.3.0", {}, k[0]);
         site_->Publish("beta", "v1.3.0-beta.4", {}, k[0]);
       },
       "beta", "", "v1.3.0"},
      {"beta ahead",
       [&] {
         // Here the beta is ahead and wins. The two manifests are signed by different trusted
         // keys, and the channel is asked for as " Beta", with a blank and a capital.
         site_->Publish("stable", "v1.3.0", {}, k[0]);
         site_->Publish("beta", "v1.4.0-beta.1", {}, k[1]);
       },
       " Beta", "", "v1.4.0-beta.1"},
      {"beta channel, stable missing", [&] { site_->Publish("beta", "v1.4.0-beta.1", {}, k[0]); }, "beta", "",
       "v1.4.0-beta.1"},
      {"beta channel, stable incomplete",
       [&] {
         // The manifest is valid but lists only the Linux files, and no beta is published, so
         // neither channel has anything for this system.
         site_->Serve("/stable/latest.json",
                      Envelope(ManifestJSON("stable", "v1.3.0", {{"SHA256SUMS-linux.txt", kDigest}}), k[0]));
       },
       "beta", "", "!check for updates: no release with files for this system"},
      {"stable incomplete",
       [&] {
         // The same manifest asked for on the stable channel: with a single candidate, the message
         // can name the version that isn't ready.
         site_->Serve("/stable/latest.json",
                      Envelope(ManifestJSON("stable", "v1.3.0", {{"SHA256SUMS-linux.txt", kDigest}}), k[0]));
       },
       "stable", "", "!check for updates: the latest release v1.3.0 has no files for this system yet"},
      {"no site", [] {}, "stable", "", "!check for updates: the update site has no release"},
      {"beta channel, no site", [] {}, "beta", "", "!check for updates: the update site has no release"},
      {"forbidden", [&] { site_->Serve("/stable/latest.json", "", 403); }, "stable", "",
       "!check for updates: the update site has no release"},
      // Any other failure is no answer: it is said, never taken for "no release".
      {"server error", [&] { site_->Serve("/stable/latest.json", "", 500); }, "stable", "",
       "!check for updates: /stable/latest.json: HTTP 500"},
      {"beta channel, server error", [&] { site_->Serve("/stable/latest.json", "", 502); }, "beta", "",
       "!check for updates: /stable/latest.json: HTTP 502"},
      {"unknown key",
       [&] { site_->Serve("/stable/latest.json", Envelope(Stable("v1.3.0"), keys_.Unknown)); }, "stable", "",
       "!check for updates: update manifest: release signature is INVALID: not installing"},
      {"replayed", [&] { site_->Publish("stable", "v1.2.0", {}, k[0]); }, "stable", "v1.3.0",
       "!check for updates: update manifest: v1.2.0 is older than v1.3.0, seen before"},
      {"seen again", [&] { site_->Publish("stable", "v1.3.0", {}, k[0]); }, "stable", "v1.3.0", "v1.3.0"},
  };
  for (const auto& c : cases) {
    site_.reset();  // the old site gives the operations back first
    // A new site for each row, so nothing published by an earlier one can be found.
    site_ = std::make_unique<Site>();
    ASSERT_TRUE(site_->ok()) << site_->server().error();
    // Publishes only once the new site is up, since the row's function uses whatever site_ holds
    // when it's called.
    c.publish();
    // The last argument is the version seen before. A correctly signed v1.2.0 is refused after
    // v1.3.0, while v1.3.0 itself may be seen again.
    auto got = Find(Ctx(), c.channel, c.seen);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.name;
    } else {
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(got->Tag, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace veq::update
