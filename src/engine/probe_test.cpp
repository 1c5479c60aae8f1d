/*
 * Checks which bait reads are excused as an app's own business, using a small browser catalog and
 * signatures set on the host. One table drives QuietAccess, ImportProbe and AtHome with the same
 * reads, so the combined answer and its two parts are compared case by case. A last test covers a
 * process whose image can't be read.
 */
#include <gtest/gtest.h>

#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

const std::string kChrome = testing::kChromeExe;
const std::string kBrave = R"(C:\Program Files\BraveSoftware\Brave-Browser\Application\brave.exe)";
const std::string kTelegram = R"(C:\Users\alex\AppData\Roaming\Telegram Desktop\Telegram.exe)";
const std::string kFakeChrome = R"(C:\Users\alex\Downloads\chrome.exe)";
const std::string kForged = R"(C:\Users\alex\Downloads\forged\chrome.exe)";

class Probes : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    cat = testing::BrowserCatalog();
    // The catalog is handed over by address, so it is kept as a fixture member and not as a local
    // of this method.
    eng->PartsForTesting().setup.UseCatalogForTesting(&cat);
    cfg.User = testing::Person();
    configure();
    host.Sign(kChrome, "Google LLC").Sign(kBrave, "Brave Software, Inc.").Sign(kTelegram, "Telegram FZ-LLC");
    // The forged copy has a signature from a stranger and the one in Downloads has none set. Both
    // are called chrome.exe, so the name alone must not be enough.
    host.Sign(kForged, "Evil Corp");
  }
  std::vector<baits::Spec> cat;
};

TEST_F(Probes, QuietReads) {
  struct Case {
    std::string name;
    std::string image;
    std::string bait;
    std::string path;
    bool quiet;
    std::string home;
    bool importProbe;
  };
  const std::string brave = testing::kBraveData;
  // Brave reading its own Login Data is quiet through its home and not as an import, because
  // probeFile refuses a browser's own entry. Cookies stays loud, as it isn't among the import
  // files.
  const Case cases[] = {
      {"browser reads another's Local State", kChrome, "brave", brave + R"(\Local State)", true, "", true},
      {"browser reads another's Login Data", kChrome, "brave", brave + R"(\Default\Login Data)", true, "", true},
      {"browser reads another's Cookies", kChrome, "brave", brave + R"(\Default\Network\Cookies)", false, "", false},
      {"browser reads its own entry's folder", kBrave, "brave", brave + R"(\Default\Login Data)", true, "brave",
       false},
      {"unsigned program named like a browser", kFakeChrome, "brave", brave + R"(\Local State)", false, "", false},
      {"browser signed by someone else", kForged, "brave", brave + R"(\Local State)", false, "", false},
      {"app reads its own decoy at home", kTelegram, "telegram", testing::kTelegramHome + R"(\tdata\key_datas)", true,
       "telegram", false},
      {"app reads another bait in its home", kTelegram, "home-passwords", testing::kTelegramHome + R"(\notes.txt)",
       true, "telegram", false},
      {"fake profile inside the real browser", kChrome, "chrome-profile", testing::kFakeProfile + R"(\Login Data)",
       false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Add({.pid = 300, .created = 1000, .image = c.image});
    // The access's image is left empty, so the answer must come from the image the host gives for
    // pid 300.
    auto q = eng->PartsForTesting().browsers.QuietAccess("", 300, c.bait, c.path);
    EXPECT_EQ(q.quiet, c.quiet);
    EXPECT_EQ(q.home, c.home);
    auto sig = host.Verify(c.image, {});
    EXPECT_EQ(eng->PartsForTesting().browsers.ImportProbe(c.image, c.bait, c.path, sig), c.importProbe);
    // AtHome has to agree with QuietAccess: true exactly where a home entry is named.
    EXPECT_EQ(eng->PartsForTesting().browsers.AtHome(c.image, c.bait, c.path, sig), !c.home.empty());
  }
}

TEST_F(Probes, UnreadableImageFallsBackToTheAccess) {
  // pid 301 is not in the table: the access's image is judged.
  auto q = eng->PartsForTesting().browsers.QuietAccess(kChrome, 301, "brave", testing::kBraveData + R"(\Local State)");
  EXPECT_TRUE(q.quiet);
}

}  // namespace
}  // namespace veq::engine
