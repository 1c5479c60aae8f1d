// Bait reads that are the genuine app's own business: an app looking inside its own home folder,
// and a browser looking at another browser's data to offer an import.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "engine/browser_reads.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace veq::engine {
namespace {

// The files a browser reads from another browser to offer an import.
const std::set<std::string, std::less<>>& browserDataNames() {
  // Names here must be lower case: probeFile lower-cases the file name before it looks it up, and
  // the set compares exactly.
  static const std::set<std::string, std::less<>> names{"login data", "ya passman data", "web data", "bookmarks",
                                                        "history"};
  return names;
}

// An entry can vouch for a program only when it names both a signer and owner programs. Both
// candidate lists drop the others, so signedBy gets no empty signer from them.
bool ownedEntry(const baits::Spec& e) { return !e.Signer.empty() && !e.OwnerExes.empty(); }

// Whether the image is named like one of the entry's programs: an owner candidate must be, and
// this needs neither the bait's folders nor its state.
bool namedLikeOwner(const baits::Spec& e, const std::string& base) {
  return std::any_of(e.OwnerExes.begin(), e.OwnerExes.end(), [&](const std::string& exe) { return str::EqualFold(base, exe); });
}

}  // namespace

// The entry's signer need only occur within the signature's, in any case. An empty list gives
// false, which AtHome relies on when there are no candidates.
bool signedBy(const std::vector<baits::Spec>& entries, const provenance::Result& sig) {
  if (!sig.Valid) return false;
  for (const auto& e : entries) {
    if (str::ContainsFold(sig.Signer, e.Signer)) return true;
  }
  return false;
}

bool BrowserReads::localStateProbe(const std::string& baitID, const std::string& path) {
  if (!str::EqualFold(procinfo::BaseName(path), "Local State")) return false;
  auto e = setup_.EntryOf(baitID);
  return e && e->Category == "Browsers" && !e->Inside;
}

// Local State is accepted before the own-data check, so that check covers only the import files.
// An import file counts only when the bait's entry is a browser's and isn't among the candidates.
bool BrowserReads::probeFile(const std::string& baitID, const std::string& path,
                       const std::vector<baits::Spec>& candidates) {
  if (localStateProbe(baitID, path)) return true;
  if (!browserDataNames().contains(str::ToLower(procinfo::BaseName(path)))) return false;
  auto e = setup_.EntryOf(baitID);
  if (!e || e->Category != "Browsers") return false;
  for (const auto& c : candidates) {
    if (c.ID == e->ID) return false;  // its own data, never an import
  }
  return true;
}

// Candidates are picked by name and by the classifier, not by signature, so callers must still
// pass them through signedBy. The plain name test comes first and spares OwnerCandidate for most
// entries.
std::vector<baits::Spec> BrowserReads::browserCandidates(const std::string& image) {
  std::vector<baits::Spec> out;
  auto c = setup_.Judge();
  if (!c || image.empty()) return out;
  const std::string base = procinfo::BaseName(image);
  for (const auto& e : setup_.Entries()) {
    if (e.Category != "Browsers" || !ownedEntry(e) || !namedLikeOwner(e, base)) continue;
    if (c->OwnerCandidate(image, setup_.BaitRef(e.ID))) out.push_back(e);
  }
  return out;
}

std::vector<baits::Spec> BrowserReads::homeCandidates(const std::string& image, const std::string& baitID,
                                                const std::string& path) {
  std::vector<baits::Spec> out;
  auto c = setup_.Judge();
  auto s = setup_.Settings();
  if (!c || !s || image.empty()) return out;
  // A bait placed inside an app's real folder is never excused by that folder being the reader's
  // home.
  if (auto read = setup_.EntryOf(baitID); read && read->Inside) return out;
  const std::string base = procinfo::BaseName(image);
  for (const auto& e : setup_.Entries()) {
    if (!e.Root || e.Inside || !ownedEntry(e) || !namedLikeOwner(e, base)) continue;
    // The home depends on the person set in the settings. An entry without a home for them is
    // passed over.
    std::string home = e.Root(s->User);
    if (home.empty() || !paths::Under(path, home)) continue;
    if (c->OwnerCandidate(image, setup_.BaitRef(e.ID))) out.push_back(e);
  }
  return out;
}

bool BrowserReads::ImportProbe(const std::string& image, const std::string& baitID, const std::string& path,
                         const provenance::Result& sig) {
  auto candidates = browserCandidates(image);
  return !candidates.empty() && probeFile(baitID, path, candidates) && signedBy(candidates, sig);
}

bool BrowserReads::AtHome(const std::string& image, const std::string& baitID, const std::string& path,
                    const provenance::Result& sig) {
  return signedBy(homeCandidates(image, baitID, path), sig);
}

// Works out both excuses, home and import, from names and paths first, then checks the signature
// once for whichever apply. Home is tried before import, so a read that fits both is answered with
// the home entry's id.
quietAnswer BrowserReads::QuietAccess(const std::string& image, std::uint32_t pid, const std::string& baitID,
                                const std::string& path) {
  std::string reader = image;
  // The image the process runs now wins over the one the access named, which serves only when the
  // process can't be asked.
  if (auto now = facts_.ImagePath(pid); now && !now->empty()) reader = *now;
  auto browsers = browserCandidates(reader);
  bool probe = !browsers.empty() && probeFile(baitID, path, browsers);
  auto home = homeCandidates(reader, baitID, path);
  // Leaving here spares the signature check for reads that have no possible excuse.
  if (!probe && home.empty()) return {};
  auto sig = files_.Verify(reader, looks_->stop);
  for (const auto& e : home) {
    // Entries are tried one at a time because the answer has to name the one whose signer matched.
    if (signedBy({e}, sig)) return {true, e.ID};
  }
  if (probe) return {signedBy(browsers, sig), ""};
  return {};
}

}  // namespace veq::engine
