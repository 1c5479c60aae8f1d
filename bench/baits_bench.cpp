// Generating the content of every catalog entry's files for one persona, as a full planting does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "baits/content.h"
#include "baits/persona.h"

namespace {

using veq::baits::Gen;
using Generator = std::string (*)(const Gen&);

// The generated files of the 25 catalog entries, entry by entry.
const std::vector<std::vector<Generator>>& EntryFiles() {
  using namespace veq::baits;
  static const std::vector<Generator> chromium = {genLocalState, genLoginData, genCookies, genWebData, genPreferences};
  static const std::vector<Generator> extraChromium = {genLoginData, genCookies, genWebData, genPreferences};
  static const std::vector<Generator> firefox = {genFirefoxLogins, genKey4, genMozCookies};
  static const std::vector<std::vector<Generator>> entries = {
      {genPasswordsTxt},                                  // home-passwords
      {genPasswordsTxt},                                  // documents-passwords
      {genPasswordsTxt},                                  // desktop-passwords
      {genSeedTxt},                                       // seed-phrase
      {genBackupCodes},                                   // backup-codes
      {genKdbx},                                          // keepass
      chromium,                                           // brave
      {genLocalState, genLoginData, genCookies},          // opera
      chromium,                                           // vivaldi
      chromium,                                           // yandex
      firefox,                                            // firefox
      extraChromium,                                      // chrome-profile
      extraChromium,                                      // edge-profile
      extraChromium,                                      // brave-profile
      firefox,                                            // firefox-profile
      {genMetamaskLog, genLevelDBManifest},               // metamask
      {genSeco, genExodusPassphrase, genSeco},            // exodus
      {genElectrumWallet},                                // electrum
      {genAtomicLog},                                     // atomic
      {genTDF, genTDF, genTDF},                           // telegram
      {genDiscordLdb},                                    // discord
      {genSiteManager, genRecentServers},                 // filezilla
      {genAWSCredentials, genAWSConfig},                  // aws
      {genGitCredentials},                                // git-credentials
      {genSSHKey},                                        // ssh-backup
  };
  return entries;
}

void BM_AllBaitContent(benchmark::State& state) {
  Gen g = veq::baits::NewGen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& files : EntryFiles()) {
      for (Generator gen : files) {
        std::string content = gen(g);
        bytes += content.size();
        benchmark::DoNotOptimize(content);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AllBaitContent)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
