// The content generators: each takes the persona record and returns the whole content of one bait
// file. None fails and none touches the disk; every call draws fresh random content.
#pragma once

#include <string>

#include "baits/persona.h"

namespace veq::baits {

std::string genPasswordsTxt(const Gen& g);
std::string genSeedTxt(const Gen& g);
std::string genBackupCodes(const Gen& g);
std::string genKdbx(const Gen& g);
std::string genLocalState(const Gen& g);
std::string genPreferences(const Gen& g);
std::string genFirefoxLogins(const Gen& g);
std::string genMetamaskLog(const Gen& g);
std::string genLevelDBManifest(const Gen& g);
std::string genAtomicLog(const Gen& g);
std::string genSeco(const Gen& g);
std::string genExodusPassphrase(const Gen& g);
std::string genElectrumWallet(const Gen& g);
std::string genTDF(const Gen& g);
std::string genDiscordLdb(const Gen& g);
std::string genSiteManager(const Gen& g);
std::string genRecentServers(const Gen& g);
std::string genAWSCredentials(const Gen& g);
std::string genAWSConfig(const Gen& g);
std::string genGitCredentials(const Gen& g);
std::string genSSHKey(const Gen& g);

// The SQLite databases of the fake browser profiles.
std::string genLoginData(const Gen& g);
std::string genCookies(const Gen& g);
std::string genWebData(const Gen& g);
std::string genKey4(const Gen& g);
std::string genMozCookies(const Gen& g);

}  // namespace veq::baits
