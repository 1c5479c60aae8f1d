// Outside parties' hosts that the address scanner knows by name. Compared exactly with the
// lower-cased host without its port: a subdomain of a listed host is not listed.
#include <algorithm>
#include <array>
#include <string_view>

#include "autopsy/internal.h"

namespace veq::autopsy::detail {
namespace {

// Discord's webhook hosts: the main domain, the former one, and the canary and test builds.
constexpr std::array<std::string_view, 4> kDiscord = {
    "discord.com", "discordapp.com", "canary.discord.com", "ptb.discord.com"};

// Hosts that programs carry as names, not as places they send to: schema and namespace
// publishers, certificate authorities (revocation and issuer links in every signed file), vendor
// and documentation sites, and photo and print metadata bodies.
constexpr std::array<std::string_view, 38> kIgnored = {
    // XML, schema and metadata namespaces
    "www.w3.org", "w3.org", "schemas.microsoft.com", "schemas.xmlsoap.org", "schemas.openxmlformats.org",
    "ns.adobe.com", "purl.org", "www.xml.org", "xml.org", "json-schema.org", "ns.microsoft.com", "ns.useplus.org",
    // certificate authorities
    "ocsp.digicert.com", "crl3.digicert.com", "crl4.digicert.com", "www.digicert.com", "cacerts.digicert.com",
    "ocsp.apple.com", "crl.apple.com", "crl.microsoft.com", "ocsp.sectigo.com", "crl.sectigo.com",
    "ocsp.comodoca.com", "crl.comodoca.com", "ocsp.globalsign.com", "crl.globalsign.com", "secure.globalsign.com",
    "ocsp.usertrust.com", "crl.usertrust.com",
    // vendors
    "www.apple.com", "www.microsoft.com", "go.microsoft.com",
    // language documentation
    "docs.python.org", "www.python.org",
    // photo and print metadata
    "www.cipa.jp", "iptc.org", "www.iptc.org", "www.npes.org"};

}  // namespace

bool discordWebhookHost(std::string_view host) {
  return std::find(kDiscord.begin(), kDiscord.end(), host) != kDiscord.end();
}

bool ignoredHost(std::string_view host) { return std::find(kIgnored.begin(), kIgnored.end(), host) != kIgnored.end(); }

std::size_t ignoredHostCount() { return kIgnored.size(); }

}  // namespace veq::autopsy::detail
