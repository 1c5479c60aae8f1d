// Designated initializers below leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "platform/linux/model.h"
#include "platform/ntfile.h"
#include "platform/signing.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/pe_fixture.h"
#include "provenance/provenance.h"

namespace veq::provenance {
namespace {

namespace p = veq::platform;

// Defined at the end of the file, after the OpenSSL include. The tests use it to register a signer
// for exact file contents.
std::string sha256Hex(const std::string& data);

// Follows the order of String()'s branches: Valid wins, then Signed, then Unknown, and last the
// "not checked: " prefix of Error. The same Error therefore reads as "signature not checked" with
// Unknown set and as "taken as unsigned" without it, and the prefix is cut in both. Unchecked and
// ID never change the words, as the last case shows.
TEST(ResultTest, Words) {
  struct Case {
    Result r;
    std::string want;
  } cases[] = {
      {{.Signed = true, .Valid = true, .Signer = "Contoso Ltd"}, "signed by Contoso Ltd"},
      {{.Signed = true, .Valid = true, .Signer = "Microsoft Windows", .Catalog = true},
       "signed by Microsoft Windows (catalog)"},
      {{.Signed = true, .Signer = "X", .Error = "The digital signature of the object did not verify."},
       "INVALID signature (The digital signature of the object did not verify.)"},
      {{.Error = "not checked: too big to check before the alert", .Unknown = true},
       "signature not checked (too big to check before the alert)"},
      {{.Error = "not checked: too big to check before the alert"},
       "taken as unsigned: VEQ couldn't check it (too big to check before the alert)"},
      {{}, "unsigned"},
      {{.ID = "abc", .Unchecked = "busy"}, "unsigned"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want);
}

// The codes are compared byte for byte, so "Busy" with a capital doesn't count, and neither does
// an empty code.
TEST(ResultTest, NotItsDoing) {
  for (const char* code : {"slow", "busy", "error"}) EXPECT_TRUE((Result{.Unchecked = code}).NotItsDoing()) << code;
  for (const char* code : {"big", "cloud", "unsupported", "", "Busy"})
    EXPECT_FALSE((Result{.Unchecked = code}).NotItsDoing()) << code;
}

// "signed" and "valid" are written even when false, while the other fields are left out when
// empty. A new field added without kOmitEmpty would change the first expected text.
TEST(ResultTest, Json) {
  EXPECT_EQ(jsonx::Marshal(Result{}), R"({"signed":false,"valid":false})");
  Result full{.Signed = true, .Valid = false, .Signer = "S", .Catalog = true, .ID = "i", .Error = "e",
              .Unknown = true, .Unchecked = "slow"};
  std::string text = jsonx::Marshal(full);
  EXPECT_EQ(text,
            R"({"signed":true,"valid":false,"signer":"S","catalog":true,"id":"i","error":"e","unknown":true,"unchecked":"slow"})");
  Result back;
  // Reading is looser than writing: keys match in any case and an unknown key such as "extra" is
  // skipped without an error.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"SIGNED":true,"Valid":true,"signer":"S","extra":1})", back));
  EXPECT_EQ(back, (Result{.Signed = true, .Valid = true, .Signer = "S"}));
}

// The owner has to be a prefix of the signer, ignoring case, that ends where a word ends. After
// "Google" comes a space or a comma in the accepted names, but "r" in "Googlers" and "2" in
// "Google2", which are refused. An empty owner would be a prefix of everything, so it matches
// nothing.
TEST(SignerTest, SignerIs) {
  struct Case {
    const char* signer;
    const char* owner;
    bool want;
  } cases[] = {
      {"Google LLC", "Google", true},      {"google llc", "GOOGLE", true}, {"Google", "Google", true},
      {"Googlers Inc", "Google", false},   {"Google2 Ltd", "Google", false}, {"Goo", "Google", false},
      {"Google, Inc.", "Google", true},    {"Mozilla Corporation", "Mozilla", true}, {"", "Google", false},
      {"Google LLC", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SignerIs(c.signer, c.owner), c.want) << c.signer << " / " << c.owner;
}

// Unlike SignerIs, this match respects case and takes the whole name, so neither a longer name nor
// a lower-case one gets through.
TEST(SignerTest, SignedByMicrosoftIsAnExactTable) {
  for (auto name : MicrosoftPublishers()) EXPECT_TRUE(SignedByMicrosoft({.Signed = true, .Valid = true, .Signer = std::string(name)}));
  EXPECT_TRUE(IsMicrosoftPublisher("Microsoft Corporation"));
  for (const char* other : {"Microsoft Corporation Fake", "microsoft corporation", "Not Microsoft", "Microsoft",
                            "Microsoft 3rd Party Application Component"})
    EXPECT_FALSE(SignedByMicrosoft({.Signed = true, .Valid = true, .Signer = other})) << other;
  // The right name isn't enough: without Valid it proves nothing.
  EXPECT_FALSE(SignedByMicrosoft({.Signed = true, .Valid = false, .Signer = "Microsoft Corporation"}));
}

class VerifyTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // Verify's cache is one static for the whole process, and a path that can't be opened is keyed
    // by its text alone. Without this, a result from one test could answer in the next.
    ResetCacheForTests();
    c_ = root() + "/drive_c";
    std::filesystem::create_directories(c_ + "/P");
  }
  // Takes a path below drive_c with forward slashes. The stream is a temporary, closed at the end
  // of the statement, so the bytes are written before the next line runs; an existing file is
  // replaced.
  void put(const std::string& rel, const std::string& data) { std::ofstream(c_ + "/" + rel, std::ios::binary) << data; }
  std::string c_;
};

// Signers are registered in three ways here: by path, by path with the digest of the signed
// contents, and by digest alone for a catalog entry. The files hold plain text, as the registered
// entries stand in for real signatures.
TEST_F(VerifyTest, UnsignedSignedInvalidAndCatalog) {
  put("P/plain.exe", "MZ plain");
  put("P/signed.exe", "MZ signed");
  put("P/tampered.exe", "MZ original");
  put("P/notepad.exe", "MZ windows file");
  put("P/bad.exe", "MZ expired");
  ASSERT_TRUE(p::AddSigner({.Path = "C:\\P\\signed.exe", .Signer = "Contoso Ltd"}));
  // The digest is that of the contents before the rewrite below, so the file no longer matches
  // what was signed.
  ASSERT_TRUE(p::AddSigner({.Path = "C:\\P\\tampered.exe", .SHA256 = sha256Hex("MZ original"), .Signer = "Contoso Ltd"}));
  ASSERT_TRUE(p::AddSigner({.SHA256 = sha256Hex("MZ windows file"), .Signer = "Microsoft Windows", .Catalog = true}));
  ASSERT_TRUE(p::AddSigner({.Path = "C:\\P\\bad.exe", .Signer = "Old Co", .Valid = false, .Status = p::kCertExpired}));
  put("P/tampered.exe", "MZ originaX");  // one byte changed after signing

  EXPECT_EQ(Verify("C:\\P\\plain.exe"), Result{});
  // Another spelling of the path's case must find the same file and the same signer.
  EXPECT_EQ(Verify("C:\\p\\SIGNED.exe"), (Result{.Signed = true, .Valid = true, .Signer = "Contoso Ltd"}));
  auto t = Verify("C:\\P\\tampered.exe");
  EXPECT_EQ(t, (Result{.Signed = true, .Signer = "Contoso Ltd", .Error = "The digital signature of the object did not verify."}));
  EXPECT_EQ(t.String(), "INVALID signature (The digital signature of the object did not verify.)");
  auto cat = Verify("C:\\P\\notepad.exe");
  EXPECT_EQ(cat, (Result{.Signed = true, .Valid = true, .Signer = "Microsoft Windows", .Catalog = true}));
  EXPECT_EQ(cat.String(), "signed by Microsoft Windows (catalog)");
  EXPECT_TRUE(SignedByMicrosoft(cat));
  EXPECT_TRUE(Verify("C:\\P\\bad.exe").Error.starts_with("A required certificate is not within its validity period"));
  // A missing file comes out as signed but not valid: resultOf takes each failure status outside
  // its three "no signature" ones for a signature that didn't hold, and puts the system's message
  // in Error.
  auto gone = Verify("C:\\P\\gone.exe");
  EXPECT_TRUE(gone.Signed);
  EXPECT_FALSE(gone.Valid);
  EXPECT_EQ(gone.Error, "The system cannot find the file specified.");
}

TEST_F(VerifyTest, OneVerificationPerUnchangedFileWithinTheCacheTime) {
  put("P/a.exe", "MZ a");
  // The counter is compared only with its own earlier values, so the test doesn't depend on where
  // it starts or on how many checks one Verify makes.
  auto before = p::TrustVerificationsForTests();
  Verify("C:\\P\\a.exe");
  auto once = p::TrustVerificationsForTests();
  EXPECT_GT(once, before);
  Verify("C:\\P\\a.exe");
  // The cache key folds the path's case, so this spelling is a hit too.
  Verify("c:\\p\\A.EXE");
  EXPECT_EQ(p::TrustVerificationsForTests(), once);
  put("P/a.exe", "MZ a, rewritten and longer");  // new size and write time
  Verify("C:\\P\\a.exe");
  EXPECT_GT(p::TrustVerificationsForTests(), once);
}

// Runs on a clock the test moves by hand. Counted from the start, a is stored at 0 s and b at 60
// s; the checks come at 120 s, a nanosecond later, and 61 s after that.
TEST_F(VerifyTest, CacheEntriesExpireAfter120Seconds) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The clock reads the local variable by reference, so each change to it below moves the cache's
  // time.
  VerifyCache cache([&now] { return now; });
  // Hides the free function of the same name, which would use the process's cache and the real
  // clock.
  auto Verify = [&](std::string_view path) { return cache.Verify(path); };
  put("P/a.exe", "MZ a");
  put("P/b.exe", "MZ b");
  auto count = [] { return p::TrustVerificationsForTests(); };
  Verify("C:\\P\\a.exe");
  now += std::chrono::seconds(60);
  Verify("C:\\P\\b.exe");
  auto n = count();
  now += std::chrono::seconds(60);  // a was stored exactly 120 s ago: still kept
  Verify("C:\\P\\a.exe");
  EXPECT_EQ(count(), n);
  now += std::chrono::nanoseconds(1);  // now more than 120 s: verified anew
  // This also proves that a hit doesn't renew an entry: had the one just before done so, a would
  // be a nanosecond old here and still kept.
  Verify("C:\\P\\a.exe");
  EXPECT_GT(count(), n);
  n = count();
  Verify("C:\\P\\b.exe");  // b is 60 s old
  EXPECT_EQ(count(), n);
  // Brings b to just over 121 s, past the limit.
  now += std::chrono::seconds(61);
  Verify("C:\\P\\b.exe");
  EXPECT_GT(count(), n);
}

// The limit is tested on the size the caller passes, not on the file itself: 200 MiB is 209715200,
// above kMaxCatalogHash at 134217728, while 13 is the true length of the contents. Above it the
// result is plain unsigned, without an error.
TEST_F(VerifyTest, VerifyHandleSkipsTheCatalogForHugeFiles) {
  put("P/big.exe", "MZ catalogued");
  ASSERT_TRUE(p::AddSigner({.SHA256 = sha256Hex("MZ catalogued"), .Signer = "Microsoft Windows", .Catalog = true}));
  auto h = p::OpenForRead("C:\\P\\big.exe");
  ASSERT_TRUE(h);
  EXPECT_EQ(VerifyHandle("C:\\P\\big.exe", *h, 200LL << 20), Result{});
  EXPECT_TRUE(VerifyHandle("C:\\P\\big.exe", *h, 13).Catalog);
  // Verify takes no size, so the limit doesn't apply and the catalog is found.
  EXPECT_TRUE(Verify("C:\\P\\big.exe").Catalog);
}

TEST_F(VerifyTest, CatalogFoundBySha1Only) {
  put("P/old.dll", "MZ old");
  // SHA-1 of "MZ old" is found only by the second algorithm.
  auto h = p::OpenForRead("C:\\P\\old.dll");
  ASSERT_TRUE(h);
  // Asks the same function that catalogCheck uses, so the registered digest is the one it will
  // look up after SHA256 finds no catalog.
  auto sha1 = p::CatalogHashOfHandle(*h, "SHA1");
  ASSERT_TRUE(sha1);
  std::string hex;
  for (unsigned char ch : *sha1) hex += fmt::format("{:02x}", ch);
  ASSERT_TRUE(p::AddSigner({.SHA1 = hex, .Signer = "Old Signer", .Catalog = true}));
  EXPECT_EQ(Verify("C:\\P\\old.dll"), (Result{.Signed = true, .Valid = true, .Signer = "Old Signer", .Catalog = true}));
}

// Each failing case trips one check of VerifyMicrosoft. The name is compared ignoring case here,
// unlike in SignedByMicrosoft, so "caps.exe" passes; "cat.exe" fails although its signer is in the
// publishers' table, because only a signature inside the file counts.
TEST_F(VerifyTest, VerifyMicrosoft) {
  struct Case {
    const char* name;
    p::SignerEntry entry;
    std::string want;  // "" = proven
  } cases[] = {
      {"ms.exe", {.Signer = "Microsoft Corporation", .MicrosoftRoot = true}, ""},
      {"caps.exe", {.Signer = "MICROSOFT CORPORATION", .MicrosoftRoot = true}, ""},
      {"other.exe", {.Signer = "Contoso Ltd", .MicrosoftRoot = true}, "signed by \"Contoso Ltd\", not Microsoft Corporation"},
      {"revoked.exe", {.Signer = "Microsoft Corporation", .Revoked = true, .MicrosoftRoot = true}, "its certificate was revoked"},
      {"root.exe", {.Signer = "Microsoft Corporation"}, "its certificate chain doesn't end in a Microsoft root (0x800b0109)"},
      {"noname.exe", {.Signer = "", .MicrosoftRoot = true}, "signed by \"\", not Microsoft Corporation"},
      {"cat.exe", {.Signer = "Microsoft Windows", .Catalog = true, .MicrosoftRoot = true},
       "its signature doesn't hold: No signature was present in the subject."},
  };
  for (auto& c : cases) {
    std::string body = std::string("MZ ") + c.name;
    put(std::string("P/") + c.name, body);
    auto e = c.entry;
    // A catalog entry is found by the contents' digest, an embedded one by the path. The bodies
    // differ by name, so no two cases share a digest.
    if (e.Catalog) e.SHA256 = sha256Hex(body);
    else e.Path = std::string("C:\\P\\") + c.name;
    ASSERT_TRUE(p::AddSigner(e));
    auto s = VerifyMicrosoft(std::string("C:\\P\\") + c.name);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.want) << c.name;
  }
}

// The name is looked up under the block's own translation: 0x0409 and 0x04B0 lead to
// "\StringFileInfo\040904b0\ProductName", and the second file to "040704e4". With no name, no
// version block, no PE file, no file or no path, the answer is an empty string.
TEST_F(VerifyTest, ProductName) {
  put("P/app.exe", testing::BuildPE({.versionBlock = testing::VersionBlock(0x0409, 0x04B0,
                                                                           {{"CompanyName", "Contoso"}, {"ProductName", "Contoso Editor"}})}));
  put("P/app64.exe", testing::BuildPE({.pe32plus = true,
                                       .versionBlock = testing::VersionBlock(0x0407, 0x04E4, {{"ProductName", "Editor DE"}})}));
  put("P/noname.exe", testing::BuildPE({.versionBlock = testing::VersionBlock(0x0409, 0x04B0, {{"CompanyName", "C"}})}));
  put("P/bare.exe", testing::BuildPE({}));
  put("P/text.txt", "hello");
  EXPECT_EQ(ProductName("C:\\P\\app.exe"), "Contoso Editor");
  EXPECT_EQ(ProductName("C:\\P\\app64.exe"), "Editor DE");
  EXPECT_EQ(ProductName("C:\\P\\noname.exe"), "");
  EXPECT_EQ(ProductName("C:\\P\\bare.exe"), "");
  EXPECT_EQ(ProductName("C:\\P\\text.txt"), "");
  EXPECT_EQ(ProductName("C:\\P\\gone.exe"), "");
  EXPECT_EQ(ProductName(""), "");
}

}  // namespace
}  // namespace veq::provenance

#include <openssl/evp.h>

namespace veq::provenance {
namespace {
// Gives 64 lower-case digits for SHA-256's 32 bytes. The width of two keeps leading zeros: the
// byte 0x0a becomes "0a", not "a".
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}
}  // namespace
}  // namespace veq::provenance
