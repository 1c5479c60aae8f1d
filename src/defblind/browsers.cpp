// The browser table, a browser's install folder and the judgement of a program found in it.
#include <array>

#include "base/strings.h"
#include "base/winpath.h"
#include "defblind/defblind.h"
#include "platform/ntfile.h"
#include "provenance/provenance.h"
#include "safefile/safefile.h"
#include "sysenv/sysenv.h"

namespace veq::defblind {

const std::vector<Browser>& Browsers() {
  static const std::vector<Browser> kBrowsers{
      {"Chrome", "SOFTWARE\\Policies\\Google\\Chrome", "Google LLC", {},
       {"%ProgramFiles%\\Google\\Chrome\\Application", "%ProgramFiles(x86)%\\Google\\Chrome\\Application"}},
      {"Edge", "SOFTWARE\\Policies\\Microsoft\\Edge", "Microsoft Corporation", {"Google LLC"},
       {"%ProgramFiles(x86)%\\Microsoft\\Edge\\Application", "%ProgramFiles%\\Microsoft\\Edge\\Application"}},
      {"Brave", "SOFTWARE\\Policies\\BraveSoftware\\Brave", "Brave Software, Inc.", {},
       {"%ProgramFiles%\\BraveSoftware\\Brave-Browser\\Application",
        "%ProgramFiles(x86)%\\BraveSoftware\\Brave-Browser\\Application"}},
  };
  return kBrowsers;
}

std::string expand(std::string_view pattern) {
  // The machine's own values: a program may set its own environment to point the watch elsewhere.
  const auto& m = sysenv::Machine();
  std::string out(pattern);
  for (auto [name, value] : std::array<std::pair<std::string_view, std::string>, 2>{
           {{"ProgramFiles(x86)", m.ProgramFilesX86},
            {"ProgramFiles", m.ProgramFiles.empty() ? std::string("C:\\Program Files") : m.ProgramFiles}}}) {
    std::string ref(1, '%');
    ref += name;
    ref += '%';
    if (!value.empty()) out = str::ReplaceAll(out, ref, value);
    else if (out.find(ref) != std::string::npos) return "";
  }
  return out;
}

namespace {
std::string cleanLower(std::string_view p) { return str::ToLower(winpath::Clean(p)); }
std::string_view baseName(std::string_view p) {
  auto cut = p.find_last_of("\\/");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}
}  // namespace

std::optional<InBrowser> BrowserOf(std::string_view path,
                                   const std::function<std::string(std::string_view)>& expandFn) {
  std::string p = cleanLower(path);
  for (const auto& b : Browsers()) {
    for (const auto& d : b.Dirs) {
      std::string folder = expandFn(d);
      std::string f = cleanLower(folder);
      if (f.empty() || f == ".") continue;
      if (p.size() > f.size() && p.starts_with(f) && (p[f.size()] == '\\' || p[f.size()] == '/'))
        return InBrowser{folder, b};
    }
  }
  return std::nullopt;
}

bool IsProgram(std::string_view path) {
  // Through the safe open: a link planted in the folder is not followed, and a file another
  // program holds open is not waited on.
  auto f = safefile::OpenRead(path);
  if (!f) return false;
  std::array<char, 2> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = platform::ReadHandle(f->Handle, std::span<char>(buf).subspan(got));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return buf[0] == 'M' && buf[1] == 'Z';
}

bool Browser::Vouched(const provenance::Result& r) const {
  // Exact names only: a signer that merely contains a trusted name is anyone's to buy.
  if (!r.Valid) return false;
  if (r.Signer == Signer || provenance::IsMicrosoftPublisher(r.Signer)) return true;
  for (const auto& a : Also)
    if (r.Signer == a) return true;
  return false;
}

Change BrowserFile(std::string_view path, Time at, const Browser& b, const provenance::Result& sig) {
  Change c;
  c.Kind = std::string(kBrowserFile);
  c.At = at;
  c.Key = "file " + str::ToLower(path);
  c.Target = std::string(path);
  c.Setting = std::string(path);
  c.Browser = b.Name;
  c.Signature = sig.String();
  c.What = "put a program that isn't " + b.Name + "'s into " + b.Name + "'s install folder (" +
           std::string(baseName(path)) + "): that's how stealers get past " + b.Name +
           "'s App-Bound Encryption, which lets only programs in that folder decrypt its saved passwords and cookies";
  return c;
}

}  // namespace veq::defblind
