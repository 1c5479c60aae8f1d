// The person's real credential stores: the real browsers' profile data, wallet, chat-app and
// FTP-client data, cloud and git credentials, SSH keys and the Credential Manager folders, each
// with the patterns of its files. Derived from the catalog: where a fake of some app goes, the
// real app keeps its data.
//   auto stores = baits::RealStores(plantedIds, person);
//   if (auto s = baits::StoreFor(stores, openedPath)) note(s->Name);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"

namespace veq::baits {

// One real credential store. Patterns are relative to Root, elements joined by "/", each element
// matching one path element (see pattern.h).
struct Store {
  std::string ID;    // catalog entry id, or "ssh", "credman", "credman-local"
  std::string Name;  // "your ..."
  std::string Kind;  // "browser", "wallet", "session", "app" or "keys"
  std::string Root;
  std::vector<std::string> Files;
  std::vector<std::string> Skip;  // anything at or below a match is not part of the store

  // Whether the path lies below Root, under no Skip pattern, and matches a Files pattern.
  bool Matches(std::string_view path) const;
  // The store's existing regular files, sorted.
  std::vector<std::string> Resolve() const;
  // The existing folders that directly hold the store's files, sorted.
  std::vector<std::string> Dirs() const;
  // The fixed leading parts of the patterns, sorted.
  std::vector<std::string> Prefixes() const;

  friend bool operator==(const Store&, const Store&) = default;
};

// The Chromium and Firefox profile file patterns.
const std::vector<std::string>& chromiumPatterns();
const std::vector<std::string>& firefoxPatterns();

// The person's stores, given the ids of the baits planted and not retired (a planted decoy's
// place holds the fake, not the real app). Order matters to StoreFor.
std::vector<Store> RealStores(const std::set<std::string>& planted, const UserInfo& u);
// The first store that the path matches.
std::optional<Store> StoreFor(const std::vector<Store>& stores, std::string_view path);

}  // namespace veq::baits
