/*
 * Downloads release data from the one update host and hands it on only after a signature or digest
 * check. Release information flows from manifest through get to ReadManifest, where OpenManifest
 * verifies the envelope before the manifest's own fields are read, checked and turned into a
 * Release. That Release then leads signedList to the checksum list, which must carry a valid
 * signature and match any digest the manifest gives for it. The list's text in turn lets
 * fetchListed check one downloaded file. The functions keep no state between calls: host and keys
 * are read from the build information each time.
 */
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/ed25519.h"
#include "base/fmtx.h"
#include "base/jsonx.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf.h"
#include "buildinfo/buildinfo.h"
#include "update/internal.h"

namespace veq::update {

// Ties each JSON key to its Manifest member. A member without a line here isn't visited, so a new
// field has to be added in both places.
template <class V>
void VisitFields(V& v, Manifest& r) {
  v("kind", r.Kind);
  v("schema", r.Schema);
  v("channel", r.Channel);
  v("version", r.Version);
  v("published", r.Published);
  v("notes", r.Notes, jsonx::kOmitEmpty);
  v("lists", r.Lists);
}

namespace {

struct URLParts {
  std::string Scheme;
  std::string Authority;
  std::string Path;
};

URLParts SplitURL(std::string_view url) {
  URLParts u;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) {
    u.Path = std::string(url);
    return u;
  }
  u.Scheme = str::ToLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  u.Authority = std::string(rest.substr(0, end));
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    u.Path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  return u;
}

// The address with a password in it masked.
std::string Redacted(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::string(url);
  std::string_view rest = url.substr(colon + 3);
  // The search stays inside the authority, so an @ in the path isn't mistaken for a user. The last
  // @ counts, because a password may hold one itself.
  auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = rest.substr(0, at);
  auto pw = user.find(':');
  if (pw == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}:xxxxx{}", url.substr(0, colon + 3), user.substr(0, pw), rest.substr(at));
}

// One URL path segment: everything but the unreserved characters escaped.
std::string Segment(std::string_view s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which bytes above
  // 0x7F could give as plain char. A slash becomes %2F, so "a/b" stays one segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Entries are trimmed but not filtered here; TrustedKeys skips the empty and malformed ones.
std::vector<std::string> KeyList(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& k : str::Split(text, ",")) out.emplace_back(str::TrimSpace(k));
  return out;
}

}  // namespace

std::string UpdateHost() { return buildinfo::Current().UpdateHost; }
bool HasUpdateSite() { return !UpdateHost().empty(); }
Error ErrNoUpdateSite() { return Error("this build has no update site, so it can't look for updates or download them"); }
std::string BaseURL() { return "https://" + UpdateHost(); }

std::string Release::fileURL(std::string_view name) const {
  return BaseURL() + "/releases/" + Segment(Tag) + "/" + Segment(name);
}

bool onSite(std::string_view url) {
  URLParts u = SplitURL(url);
  std::string host = UpdateHost();
  // A port or a user makes the authority differ from the bare host name.
  return u.Scheme == "https" && !host.empty() && u.Authority.find('@') == std::string::npos &&
         str::EqualFold(u.Authority, host);
}

// The code attached here decides what manifest does next: kFileNotFound becomes "no release on
// this channel", while a 500 carries kNone and stays an error.
Error httpError(std::string_view path, int code) {
  return Error(fmt::format("{}: HTTP {}", path, code), code == 403 || code == 404 ? codes::kFileNotFound : codes::kNone);
}

Result<std::string> get(const Context& ctx, std::string_view url, std::size_t cap, const Progress& progress) {
  // Said plainly: an empty host would otherwise show up as a refused "https:///..." address.
  if (UpdateHost().empty()) return Fail(ErrNoUpdateSite());
  // Checks the first address before any request goes out; CheckRedirect below applies the same
  // rule to each later hop.
  if (!onSite(url))
    return Failf("refusing to download from {}: updates come only from https://{}", Quote(url), UpdateHost());
  platform::HttpRequest req;
  req.URL = std::string(url);
  req.Headers = {{"User-Agent", "veq-updater"}};
  platform::HttpOptions opts;
  // Caps up to 1 MiB, as for manifests and checksum lists, get 60 seconds; a larger download gets
  // 300.
  opts.Timeout = cap <= kListCap ? std::chrono::seconds(60) : std::chrono::seconds(300);
  // One byte more than allowed is let in so that an oversized body can be told from one that just
  // fits: with a cap of 100, 100 bytes pass and the 101st gives it away.
  opts.MaxBody = cap + 1;
  opts.Trust = Operations().Trust;
  opts.CheckRedirect = [](int n, std::string_view next) -> Status {
    if (!onSite(next)) return Failf("refusing a redirect off the update site, to {}", Quote(Redacted(next)));
    // n is 1 at the first redirect, so two are followed and the third is refused.
    if (n > 2) return Fail("too many redirects");
    return {};
  };
  std::string body;
  opts.Sink = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    // Progress is given the total received so far, not the size of this chunk.
    if (progress) progress(body.size());
    return {};
  };
  auto resp = platform::HttpDo(ctx, req, opts);
  if (!resp) return Fail(resp.error().Wrap(fmt::format("fetch {}", SplitURL(url).Path)));
  std::string path = SplitURL(url).Path;
  if (resp->Status != 200) return Fail(httpError(path, resp->Status));
  // A declared length over the cap is refused by itself. A missing or unreadable one is passed
  // over, since the check after the loop measures what really arrived.
  for (const auto& [name, value] : resp->Headers) {
    if (!str::EqualFold(name, "Content-Length")) continue;
    auto declared = codec::ParseNumber<std::uint64_t>(str::TrimSpace(value));
    if (declared && *declared > cap) return Failf("{}: response too large", path);
  }
  if (resp->Truncated || body.size() > cap) return Failf("{}: response too large", path);
  return body;
}

// ---- the manifest ----

Result<Manifest> OpenManifest(std::string_view bytes) {
  // The cap is applied before parsing, so the parser never gets more than 65536 bytes.
  if (bytes.size() > kManifestCap) return Fail("update manifest: too large");
  auto doc = jsonx::Parse(bytes);
  if (!doc) return Fail(doc.error().Wrap("update manifest"));
  if (!doc->is_object()) return Failf("update manifest: a {} where an object belongs", jsonx::TypeName(*doc));
  std::string manifestText, signature;
  for (const auto& [key, value] : doc->items()) {
    if (key != "manifest" && key != "signature") return Failf("update manifest: unknown field {}", Quote(key));
    // A null counts as a missing field: the text stays empty and is refused below as malformed.
    if (value.is_null()) continue;
    if (!value.is_string()) return Failf("update manifest: {} is a {}, not a string", Quote(key), jsonx::TypeName(value));
    (key == "manifest" ? manifestText : signature) = value.get<std::string>();
  }
  auto decoded = codec::Base64Decode(manifestText);
  if (!decoded || decoded->empty()) return Fail("update manifest: malformed");
  // The signature covers the decoded bytes, not their base64 text. It's verified before
  // decodeManifest runs, so no field of an unsigned manifest is interpreted.
  if (auto st = VerifySignature(*decoded, signature); !st) return Fail(st.error().Wrap("update manifest"));
  return decodeManifest(*decoded);
}

// Checks no signature itself: the caller must have verified these bytes. Keys it doesn't know are
// tolerated here, while the envelope around them refuses any.
Result<Manifest> decodeManifest(std::string_view verified) {
  Manifest m;
  if (auto st = jsonx::Unmarshal(verified, m); !st) return Fail(st.error().Wrap("update manifest"));
  return m;
}

// A valid signature doesn't prove that the manifest belongs here. The channel inside it is
// compared with the one asked for, so a signed beta manifest served at the stable address is still
// refused.
Status Manifest::check(std::string_view expected) const {
  if (Kind != "veq-update-manifest") return Failf("update manifest: not a manifest (kind {})", Quote(Kind));
  if (Schema != 1) return Failf("update manifest: schema {}, this version reads {}", Schema, 1);
  if (expected != "stable" && expected != "beta") return Failf("update manifest: no channel {}", Quote(expected));
  if (Channel != expected)
    return Failf("update manifest: for the {} channel, found where the {} channel's belongs", Quote(Channel), expected);
  // The version becomes the release tag and part of each file's address, so blanks around it are
  // refused rather than trimmed.
  if (!Updatable(Version) || str::TrimSpace(Version) != Version)
    return Failf("update manifest: {} is not a release version", Quote(Version));
  // The rule runs one way: the beta channel may name a full release such as v1.3.0, but stable may
  // not name v1.3.0-beta.1.
  if (IsBeta(Version) && expected != "beta")
    return Failf("update manifest: the {} channel's manifest names the beta {}", expected, Version);
  if (Lists.empty()) return Failf("update manifest: {} has no checksum lists", Version);
  // Counts the bytes before cleanNotes runs, so characters that would be removed later still use
  // up the limit.
  if (Notes.size() > kNotesMax) return Fail("update manifest: the notes are too long");
  for (const auto& [name, digest] : Lists) {
    if (name != kSumsName && name != "SHA256SUMS-linux.txt" && name != "SHA256SUMS-macos.txt")
      return Failf("update manifest: unknown checksum list {}", Quote(name));
    // 64 hex digits are the 32 bytes of a SHA-256. Either letter case passes, as hashIs ignores
    // case.
    if (digest.size() != 64 || !str::IsHex(digest))
      return Failf("update manifest: {}: {} is not a SHA-256", name, Quote(digest));
  }
  return {};
}

std::string cleanNotes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = utf::DecodeRune(text, i);
    // Moves on before the tests below, so a rune that is skipped can't be read again forever.
    i += n;
    if (r == utf::kReplacement) continue;
    // Keeps newline, tab and printable characters, and drops the other control characters,
    // including DEL and 0x80 to 0x9F. "a\r\nb" becomes "a\nb", and an escape sequence loses its
    // escape character.
    if (r == '\n' || r == '\t' || (r > 0x1F && r < 0x7F) || r > 0x9F) {
      utf::AppendRune(out, r);
    }
  }
  return std::string(str::TrimSpace(out));
}

Result<Release> ReadManifest(std::string_view bytes, std::string_view channel) {
  auto m = OpenManifest(bytes);
  if (!m) return Fail(m.error());
  if (auto st = m->check(channel); !st) return Fail(st.error());
  Release r;
  r.Tag = m->Version;
  r.Published = m->Published;
  r.Notes = cleanNotes(m->Notes);
  r.Lists = m->Lists;
  return r;
}

Result<std::optional<Release>> manifest(const Context& ctx, std::string_view channel) {
  auto body = get(ctx, BaseURL() + "/" + Channel(channel) + "/latest.json", kManifestCap);
  if (!body) {
    // Only 403 and 404 mean that there is no release. Any other failure is passed on, so an outage
    // isn't reported as an empty site.
    if (Is(body.error(), codes::kFileNotFound)) return std::optional<Release>();
    return Fail(body.error());
  }
  auto r = ReadManifest(*body, channel);
  if (!r) return Fail(r.error());
  return std::optional<Release>(std::move(*r));
}

// ---- keys and signatures ----

std::vector<std::string> TrustedKeys() {
  auto settings = buildinfo::Current();
  auto revoked = KeyList(settings.RevokedKeys);
  std::vector<std::string> taken, keys;
  for (const auto& entry : KeyList(settings.ReleaseKeys)) {
    // Revoked and repeated keys are found by comparing the trimmed base64 text, before anything is
    // decoded.
    if (entry.empty() || std::ranges::find(revoked, entry) != revoked.end() ||
        std::ranges::find(taken, entry) != taken.end())
      continue;
    auto raw = codec::Base64Decode(entry);
    // An Ed25519 public key has 32 bytes. A bad entry is skipped rather than failing the list, so
    // the remaining keys still work.
    if (!raw || raw->size() != 32) continue;
    taken.push_back(entry);
    keys.push_back(std::move(*raw));
  }
  return keys;
}

// One matching key is enough. Having no usable key is an error of its own, so an empty key list
// never lets a message through.
Status VerifySignature(std::string_view message, std::string_view signature) {
  auto keys = TrustedKeys();
  if (keys.empty()) return Fail("bad built-in release key");
  auto sig = codec::Base64Decode(str::TrimSpace(signature));
  if (!sig || sig->size() != 64) return Fail("release signature is malformed");
  for (const auto& key : keys)
    if (Ed25519Verify(key, message, *sig)) return {};
  return Fail("release signature is INVALID: not installing");
}

// ---- the checksum list ----

Result<SignedList> signedList(const Context& ctx, const Release& r) {
  // Refuses a bad tag before it's put into an address or any request is made.
  if (!Updatable(r.Tag)) return Failf("refusing {}: not a release version", Quote(r.Tag));
  const std::string name(kSumsName);
  // A Release without lists has no manifest digests behind it, so this test is skipped and the
  // list's signature alone decides.
  if (!r.Lists.empty() && !r.complete()) return Failf("release {} has no files for this system (no {})", r.Tag, name);
  auto sums = get(ctx, r.fileURL(name), kListCap);
  if (!sums) return Fail(sums.error().Wrap(fmt::format("release {}", r.Tag)));
  auto sig = get(ctx, r.fileURL(name + ".sig"), kListCap);
  if (!sig) return Fail(sig.error().Wrap(fmt::format("release {} is not signed (no {}.sig)", r.Tag, name)));
  if (auto st = VerifySignature(*sums, *sig); !st) return Fail(st.error());
  // The signature shows who signed the list, the digest that it's the list this manifest means. A
  // correctly signed list from another release fails here.
  if (auto it = r.Lists.find(name); it != r.Lists.end() && !hashIs(*sums, it->second))
    return Failf("{} isn't the one the signed manifest names: not installing", name);
  return SignedList{std::move(*sums), std::move(*sig)};
}

Result<std::string> signedSums(const Context& ctx, const Release& r) {
  auto list = signedList(ctx, r);
  if (!list) return Fail(list.error());
  return std::move(list->Sums);
}

// Expects lines of "<digest>  <name>", where the name may carry the * that sha256sum puts before
// binary files. Lines without exactly two fields are passed over, the first match wins, and the
// digest comes back in lower case.
Result<std::string> lookup(std::string_view sums, std::string_view name) {
  for (const auto& line : str::Split(sums, "\n")) {
    auto fields = str::Fields(line);
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name && fields[0].size() == 64) return str::ToLower(fields[0]);
  }
  return Failf("{} is not in the signed checksum list", name);
}

bool hashIs(std::string_view bytes, std::string_view expected) { return str::EqualFold(Sha256Hex(bytes), expected); }

// The caller must pass a list whose signature was verified, as signedSums returns it. A name that
// isn't listed fails before any download, and the body is returned only once its whole digest
// matches.
Result<std::string> fetchListed(const Context& ctx, const Release& r, std::string_view sums, std::string_view name,
                                std::size_t cap, const Progress& progress) {
  auto digest = lookup(sums, name);
  if (!digest) return Fail(digest.error());
  auto body = get(ctx, r.fileURL(name), cap, progress);
  if (!body) return Fail(body.error());
  if (!hashIs(*body, *digest)) return Failf("{}: checksum mismatch, not installing", name);
  return body;
}

}  // namespace veq::update
