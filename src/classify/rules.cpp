// Records, ignore-rule matching and the small predicates the engine and the service ask.
#include <atomic>

#include "base/jsonx.h"
#include "base/strings.h"
#include "classify/classify.h"
#include "classify/glob.h"
#include "classify/internal.h"
#include "classify/tables.h"
#include "paths/paths.h"

namespace veq::classify {

static_assert(kVerdictOmitEmpty == jsonx::kOmitEmpty, "the verdict's fields must use the record helper's flag");

std::string ruleReason(const config::IgnoreRule& rule) {
  std::string r = "matches your ignore rule";
  if (!rule.Note.empty()) r += " (" + rule.Note + ")";
  return r;
}

// Every field the rule fills in has to agree, and blank ones ask for nothing. A field that needs
// Hash or CommandLine fails the match when that function isn't set.
bool Classifier::ruleMatches(std::string_view path, std::uint32_t pid, std::string_view baitID,
                             std::string_view signer, bool signerUsable, const config::IgnoreRule& rule) const {
  // A rule has to name a program by path, signer or hash; otherwise one holding nothing but a
  // command line would match whatever program was started with it.
  if (rule.Path.empty() && rule.Signer.empty() && rule.SHA256.empty()) return false;
  if (!rule.CoversBait(baitID)) return false;
  if (!rule.Path.empty() && !Glob(rule.Path, path)) return false;
  if (!rule.Signer.empty()) {
    // The person's own rules keep their documented containment match.
    if (!signerUsable || str::FoldCase(signer).find(str::FoldCase(rule.Signer)) == std::string::npos) return false;
  }
  if (!rule.SHA256.empty()) {
    // Comes after the path and signer tests, so a file is hashed only once those agree.
    if (!Hash || !str::EqualFold(Hash(std::string(path)), rule.SHA256)) return false;
  }
  if (!rule.CommandLine.empty()) {
    if (!CommandLine || !SameCommandLine(CommandLine(pid), rule.CommandLine)) return false;
  }
  return true;
}

// With no folders listed, place isn't asked about. Otherwise Program Files is accepted as well as
// the listed folders.
bool Classifier::installedAt(std::string_view path, const std::vector<std::string>& folders) const {
  if (folders.empty()) return true;
  if (Env.locate(path, 1) == locProgramFiles) return true;
  for (const auto& f : folders)
    if (paths::Under(path, f)) return true;
  return false;
}

bool Classifier::HasTricksRule() const {
  for (const auto& r : Ignore)
    if (r.Tricks) return true;
  return false;
}

// Without a signature the signer is empty and counts as unusable, so a rule that names one can't
// allow anything, while path and hash rules still can.
bool Classifier::TricksAllowed(std::string_view path, std::uint32_t pid, std::string_view baitID,
                               const std::optional<Sig>& sig) const {
  const Sig* s = sig ? &*sig : nullptr;
  for (const auto& r : Ignore) {
    if (r.Tricks && ruleMatches(path, pid, baitID, signerOf(s), valid(s), r)) return true;
  }
  return false;
}

bool Classifier::SystemBinary(std::string_view path) const { return Env.locate(path, 1) == locWindows; }

bool Classifier::UserWritable(std::string_view path) const { return Env.locate(path, 1) == locWritable; }

// Compares the full path after expanding the entry, so an explorer.exe outside the Windows folder
// is no file manager.
bool Classifier::FileManager(std::string_view path) const {
  if (path.empty() || UserWritable(path)) return false;
  for (const auto& p : FileManagers)
    if (str::EqualFold(path, Env.expand(p))) return true;
  return false;
}

// Looks at name and place, not at the signature. The first matching name decides, since the
// folders are the same for each of the names.
bool Classifier::OwnerCandidate(std::string_view path, const Bait& bait) const {
  if (path.empty()) return false;
  std::string base = baseName(path);
  for (const auto& exe : bait.OwnerExes) {
    if (str::EqualFold(base, exe)) return installedAt(path, bait.OwnerDirs);
  }
  return false;
}

bool OSVendorSigned(const Sig& sig) { return provenance::SignedByMicrosoft(sig); }

// Looks up the whole normalized name, unlike the containment test in ruleMatches: "Malwarebytes
// Inc. Tools" finds nothing.
std::string SecurityVendor(const Sig& sig) {
  if (!sig.Valid || sig.Signer.empty()) return "";
  auto it = SecurityVendors.find(normalizeSigner(sig.Signer));
  return it == SecurityVendors.end() ? "" : it->second;
}

bool ScriptHost(std::string_view path) {
  std::string base = baseName(path);
  return AbusedTools.contains(base) || Runtimes.contains(base);
}

bool SameCommandLine(std::string_view running, std::string_view wanted) {
  running = str::TrimSpace(running);
  wanted = str::TrimSpace(wanted);
  // An empty running command line equals nothing, not even an empty wanted one, so having no
  // command line can't satisfy a rule.
  if (running.empty()) return false;
  return str::EqualFold(running, wanted);
}


}  // namespace veq::classify
