// The record of what a caught program is that the person may share: its fingerprint and where it
// was sending, nothing of theirs.

#include <re2/re2.h>

#include "autopsy/internal.h"
#include "autopsy/report.h"
#include "base/jsonx.h"
#include "paths/paths.h"

namespace veq::autopsy {

// Builds a shareable record from one alert and turns it into JSON text. MakeIOC decides what goes
// in: it copies the program's fingerprint, the program it hosted and the places it sent to,
// passing file paths through redactHome so that a profile folder shows as "~". MarshalIOC then
// writes the finished struct, leaving out parts that are empty, and does no privacy filtering of
// its own. A new field that could hold personal data therefore has to be cleaned in MakeIOC.
const std::string_view kIOCNote =
    "Written by Vequell for you to share if you choose. It holds the program's fingerprint and where it was "
    "sending, and nothing of yours: no file contents, no memory, no user name, no addresses that could be your own "
    "data. VEQ never uploads it.";

namespace {

// Bytes, not UTF-8 (a name that isn't valid UTF-8 is a name all the same), and ASCII letters in
// either case.
RE2::Options bytesAnyCase() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  return o;
}

// The public file-scanning service's page for a digest.
constexpr std::string_view kScanHost = "www.virustotal.com";

std::string scanLink(std::string_view sha256) { return "https://" + std::string(kScanHost) + "/gui/file/" + std::string(sha256); }

std::string name(std::string_view path) { return std::string(detail::lastElement(path)); }

// Gives nothing unless h is a local file with a known hash: a single flag, a skip or bait text, or
// the kind "url" or "code" is enough to leave the payload out. As the hash is required here, the
// link needs no check of its own.
std::optional<IOCFile> payloadOf(const alerts::Hosted& h, std::string_view home) {
  if (h.Path.empty() || h.Remote || h.Missing || h.Unchecked || !h.Skip.empty() || !h.Bait.empty() ||
      h.Kind == "url" || h.Kind == "code" || h.SHA256.empty())
    return std::nullopt;
  IOCFile f;
  f.SHA256 = h.SHA256;
  f.Name = name(h.Path);
  f.Path = redactHome(h.Path, home);
  f.VirusTotal = scanLink(h.SHA256);
  // Without a valid signature the signer stays empty, and fileJSON then drops the key.
  if (h.Signature && h.Signature->Valid) {
    f.Signed = true;
    f.Signer = h.Signature->Signer;
  }
  return f;
}

// An empty value leaves the key out, so a reader must take a missing key as "not known". Passing
// true for the last argument keeps the key even when it is empty, as fileJSON does for the name.
void put(jsonx::OJson& j, const char* key, const std::string& v, bool always = false) {
  if (always || !v.empty()) j[key] = v;
}

jsonx::OJson fileJSON(const IOCFile& f) {
  jsonx::OJson j = jsonx::OJson::object();
  put(j, "sha256", f.SHA256);
  put(j, "name", f.Name, true);
  put(j, "path", f.Path);
  j["signed"] = f.Signed;
  put(j, "signer", f.Signer);
  put(j, "virustotal", f.VirusTotal);
  return j;
}

}  // namespace

std::string redactHome(std::string_view path, std::string_view home) {
  // The size check protects substr, which throws when home is longer than path. With home
  // C:\Users\ann, the path C:\Users\ann\Downloads\x.exe leaves \Downloads\x.exe, loses one
  // separator and becomes ~\Downloads\x.exe.
  if (!home.empty() && path.size() >= home.size() && (paths::Same(path, home) || paths::Under(path, home))) {
    std::string_view rest = path.substr(home.size());
    if (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    return "~\\" + std::string(rest);
  }
  // Catches profiles other than home. The match ends before the separator after the user name, so
  // the rest keeps it: D:\Users\bob\a.exe becomes ~\a.exe and /home/bob/a becomes ~/a.
  static const RE2 profile(R"((?:[a-z]:\\users\\[^\\]+|/users/[^/]+|/home/[^/]+))", bytesAnyCase());
  re2::StringPiece m;
  if (profile.Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), RE2::ANCHOR_START, &m, 1))
    return "~" + std::string(path.substr(m.size()));
  return std::string(path);
}

IOC MakeIOC(const alerts::Alert& a, std::string_view home) { return MakeIOC(a, home, Now()); }

IOC MakeIOC(const alerts::Alert& a, std::string_view home, const Time& now) {
  IOC ioc;
  ioc.Format = kIOCFormat;
  // Stays for every alert kind not tested below.
  ioc.Kind = "stealer";
  ioc.Note = kIOCNote;
  ioc.Generated = now.UTC();
  ioc.Detected = a.Time.UTC();
  if (a.Kind == "miner") {
    ioc.Kind = "miner";
    for (const auto& b : a.Baits) {
      if (b.Access == "mine" && !b.Path.empty()) {
        ioc.Pool = b.Path;
        break;
      }
    }
  } else if (a.Kind == "clipper") {
    ioc.Kind = "clipper";
  } else if (a.Kind == "defender") {
    ioc.Kind = "defender-blinder";
  }
  if (a.Process && !a.Process->Image.empty()) {
    const auto& p = *a.Process;
    IOCFile f;
    f.SHA256 = p.SHA256;
    f.Name = name(p.Image);
    f.Path = redactHome(p.Image, home);
    f.Signed = p.Signature.Valid;
    f.Signer = p.Signature.Signer;
    // The main file is recorded even without a hash, unlike a payload; it then gets no link, since
    // the link is built from the hash.
    if (!p.SHA256.empty()) f.VirusTotal = scanLink(p.SHA256);
    ioc.File = std::move(f);
    if (p.Hosted) ioc.Payload = payloadOf(*p.Hosted, home);
  }
  // An autopsy replaces the raw connections completely: if none of its addresses passes Shareable,
  // the list stays empty.
  if (a.Autopsy) {
    ioc.AttackerWallet = a.Autopsy->AttackerWallet;
    for (const auto& ad : a.Autopsy->Addresses) {
      if (Shareable(ad.Kind, ad.Value, ad.Where)) ioc.Sending.push_back({ad.Kind, ad.Value, ad.Where});
    }
  } else if (a.Process) {
    // Loopback ones too: a local debugging port is the program's, not the person's data.
    for (const auto& c : a.Process->Connections) {
      if (!c.Remote.empty()) ioc.Sending.push_back({"connection", c.Remote, "connection"});
    }
  }
  return ioc;
}

Result<std::string> MarshalIOC(const IOC& ioc) {
  jsonx::OJson j = jsonx::OJson::object();
  j["format"] = ioc.Format;
  j["generated"] = FormatRFC3339(ioc.Generated.UTC());
  j["detected"] = FormatRFC3339(ioc.Detected.UTC());
  j["kind"] = ioc.Kind;
  if (ioc.File) j["file"] = fileJSON(*ioc.File);
  if (ioc.Payload) j["payload"] = fileJSON(*ioc.Payload);
  if (!ioc.Sending.empty()) {
    jsonx::OJson list = jsonx::OJson::array();
    for (const auto& s : ioc.Sending) {
      jsonx::OJson e = jsonx::OJson::object();
      e["kind"] = s.Kind;
      e["value"] = s.Value;
      e["seenIn"] = s.Where;
      list.push_back(std::move(e));
    }
    j["sendingTo"] = std::move(list);
  }
  put(j, "attackerWallet", ioc.AttackerWallet);
  put(j, "pool", ioc.Pool);
  j["note"] = ioc.Note;
  std::string text;
  try {
    text = jsonx::Dump(j, 2);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  // Safe to paste into a web page: the markup characters are escaped.
  std::string out;
  out.reserve(text.size() + 1);
  for (char ch : text) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  out += '\n';
  return out;
}

}  // namespace veq::autopsy
