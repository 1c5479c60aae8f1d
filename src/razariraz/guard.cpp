#include "razariraz/guard.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "platform/net.h"
#include "razariraz/blocklist.h"

namespace veq::razariraz {
namespace {

constexpr std::string_view kNames[] = {
    // Microsoft update, delivery optimisation, downloads, licensing and the store catalog
    "windowsupdate.com", "update.microsoft.com", "windowsupdate.microsoft.com", "delivery.mp.microsoft.com",
    "do.dsp.mp.microsoft.com", "download.microsoft.com", "emdl.ws.microsoft.com", "licensing.mp.microsoft.com",
    "licensing.md.mp.microsoft.com", "displaycatalog.mp.microsoft.com", "storeedgefd.dsx.mp.microsoft.com",
    "storecatalogrevocation.storequality.microsoft.com", "wustat.windows.com",
    // Microsoft account sign-in
    "login.live.com", "login.microsoftonline.com",
    // Microsoft certificate revocation
    "crl.microsoft.com", "oneocsp.microsoft.com",
    // Defender cloud protection, definitions and SmartScreen
    "wdcp.microsoft.com", "wdcpalt.microsoft.com", "definitionupdates.microsoft.com", "smartscreen.microsoft.com",
    "smartscreen-prod.microsoft.com", "checkappexec.microsoft.com", "urs.microsoft.com",
    "unitedstates.cp.wd.microsoft.com",
    // connectivity checks
    "msftconnecttest.com", "msftncsi.com", "captive.apple.com", "connectivitycheck.gstatic.com",
    "clients3.google.com", "detectportal.firefox.com", "nmcheck.gnome.org", "network-test.debian.org",
    "connectivity-check.ubuntu.com",
    // Apple software update, activation and signing, certificates, recovery and downloads
    "swscan.apple.com", "swdist.apple.com", "swcdn.apple.com", "mesu.apple.com", "updates.cdn-apple.com",
    "albert.apple.com", "gs.apple.com", "humb.apple.com", "tbsc.apple.com", "certs.apple.com", "crl.apple.com",
    "ocsp.apple.com", "valid.apple.com", "osrecovery.apple.com", "oscdn.apple.com",
    // certificate authorities
    "digicert.com", "letsencrypt.org", "lencr.org", "sectigo.com", "globalsign.com",
    // time servers
    "time.windows.com", "time.apple.com", "time.euro.apple.com", "pool.ntp.org", "ntp.ubuntu.com",
    "time.cloudflare.com", "time.google.com", "time.nist.gov",
    // Linux package archives and application stores
    "archive.ubuntu.com", "security.ubuntu.com", "launchpad.net", "ppa.launchpadcontent.net", "deb.debian.org",
    "security.debian.org", "mirrors.fedoraproject.org", "dl.fedoraproject.org", "mirror.centos.org",
    "mirrorlist.centos.org", "api.snapcraft.io", "snapcraftcontent.com", "flathub.org", "dl.flathub.org",
    // this system's website and update host
    "vequell.app", "update.vequell.app",
    // the code-hosting service behind the block lists
    "github.com", "api.github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "raw.githubusercontent.com",
    // the CDN that serves the block lists
    "cdn.jsdelivr.net",
    // the public ntfy server of the phone alerts
    "ntfy.sh",
    // the canary-token service
    "canarytokens.org", "canarytokens.com",
};
static_assert(std::size(kNames) == 87);

const std::unordered_map<std::string_view, std::size_t>& nameIndex() {
  static const NoDestructor<std::unordered_map<std::string_view, std::size_t>> m([] {
    std::unordered_map<std::string_view, std::size_t> out;
    for (std::size_t i = 0; i < std::size(kNames); ++i) out.emplace(kNames[i], i);
    return out;
  }());
  return *m;
}

std::string quoteCut(std::string_view s) {
  if (s.size() > 40) return fmt::format("\"{}…\"", s.substr(0, 40));
  return fmt::format("\"{}\"", s);
}

}  // namespace

bool Under(std::string_view name, std::string_view entry) {
  if (name == entry) return true;
  return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

const std::vector<std::string_view>& neverBlockNames() {
  static const std::vector<std::string_view> names(std::begin(kNames), std::end(kNames));
  return names;
}

std::optional<std::string> NeverBlock::Protected(std::string_view name) const {
  // The name and each parent looked up at once; of several entries that cover the name, the
  // first in the list's order is the one reported.
  const auto& idx = nameIndex();
  std::size_t best = SIZE_MAX;
  for (std::string_view cand = name;;) {
    if (auto it = idx.find(cand); it != idx.end() && it->second < best) best = it->second;
    auto dot = cand.find('.');
    if (dot == std::string_view::npos) break;
    cand.remove_prefix(dot + 1);
  }
  if (best != SIZE_MAX) return std::string(kNames[best]);
  if (!hasExtra_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mu_);
  for (const auto& e : extra_)
    if (Under(name, e)) return e;
  return std::nullopt;
}

void NeverBlock::Protect(const std::vector<std::string>& texts) {
  std::vector<std::string> hosts;
  for (const auto& t : texts) {
    std::string h = hostOf(t);
    if (h.empty() || std::find(hosts.begin(), hosts.end(), h) != hosts.end()) continue;
    hosts.push_back(std::move(h));
  }
  std::unique_lock lock(mu_);
  extra_ = std::move(hosts);
  hasExtra_.store(!extra_.empty(), std::memory_order_release);
}

NeverBlock& Guard() {
  static NoDestructor<NeverBlock> g;  // lives for the process: every resolver reads it
  return *g;
}

std::string hostOf(std::string_view text) {
  std::string s = str::ToLower(str::TrimSpace(text));
  std::string_view host = s;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = host.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      auto close = rest.find(']');
      rest = close == std::string_view::npos ? rest : rest.substr(1, close - 1);
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      rest = rest.substr(0, colon);
    }
    if (!rest.empty()) host = rest;
  } else if (auto ap = platform::AddrPort::Parse(host)) {
    host = "";  // an address with a port: never a name
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon &&
                                            str::IsDigits(host.substr(colon + 1)) && colon + 1 < host.size()) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ValidName(host) ? std::string(host) : std::string();
}

Result<std::string> ParseSite(std::string_view text) {
  std::string s = str::ToLower(str::TrimSpace(text));
  std::string_view v = s;
  if (auto scheme = v.find("://"); scheme != std::string_view::npos) v = v.substr(scheme + 3);
  v = v.substr(0, v.find_first_of("/?#"));
  if (auto colon = v.rfind(':'); colon != std::string_view::npos && v.substr(colon + 1).find('.') == std::string_view::npos)
    v = v.substr(0, colon);
  if (v.starts_with("*.")) v.remove_prefix(2);
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  if (ValidName(v)) return std::string(v);
  return Fail(fmt::format("{} isn't a site's name (like example.com)", quoteCut(v)), codes::kInvalidParameter);
}

}  // namespace veq::razariraz
