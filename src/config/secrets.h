// The protected secrets (secrets.json), the public status summary (public\status.json), the
// phone-test record (test-phone.json), access lists from SDDL, and the checks of phone settings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/state.h"

namespace veq::config {

// The public ntfy service, used wherever the ntfy server setting is empty.
inline constexpr std::string_view DefaultNtfyServer = "https://ntfy.sh";

// The host names under which Discord serves webhooks (compared with the lower-cased host).
inline constexpr std::array<std::string_view, 4> DiscordWebhookHosts{"discord.com", "discordapp.com",
                                                                     "canary.discord.com", "ptb.discord.com"};

// ---- phone channel ----

struct NtfyConfig {
  std::string Server;  // empty: DefaultNtfyServer
  std::string Topic;
  std::string Token;  // omitted when empty
  friend bool operator==(const NtfyConfig&, const NtfyConfig&) = default;
};

struct PushoverConfig {
  std::string AppToken;
  std::string UserKey;
  friend bool operator==(const PushoverConfig&, const PushoverConfig&) = default;
};

struct DiscordConfig {
  std::string WebhookURL;
  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
};

struct EmailConfig {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string To;
  bool ImplicitTLS = false;  // TLS from the first byte instead of STARTTLS
  friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

// The phone-alert channel. Only the sub-record named by Kind matters.
struct PhoneConfig {
  std::string Kind;  // "ntfy", "pushover", "discord", "email"; empty: phone alerts off
  NtfyConfig Ntfy;
  PushoverConfig Pushover;
  DiscordConfig Discord;
  EmailConfig Email;

  bool Enabled() const { return !Kind.empty(); }
  // One line that never shows a credential.
  std::string Describe() const;
  // The whole record; keep: empty credentials will be filled from the stored settings.
  Status Check(bool keep) const;
  // This record with blank credentials taken from the stored one where that is safe.
  PhoneConfig KeepSecrets(const PhoneConfig& stored) const;
  // Nothing beside Kind and that kind's own sub-record.
  bool Only() const;
  // Empty, or "alerts aren't sent: " and the reason.
  std::string SendProblem() const;

  friend bool operator==(const PhoneConfig&, const PhoneConfig&) = default;
};

// What the phone set-up command reads: a PhoneConfig with its fields at the top level plus
// "minTier" (omitted when empty).
struct PhoneSetting : PhoneConfig {
  Tier MinTier;
  friend bool operator==(const PhoneSetting&, const PhoneSetting&) = default;
};

// ---- canary tokens ----

struct CanaryToken {
  std::string Kind;
  std::string Token;
  std::string AuthToken;
  std::string ManageURL;
  std::string BaitID;
  std::map<std::string, std::string> Data;
  friend bool operator==(const CanaryToken&, const CanaryToken&) = default;
};

struct CanaryConfig {
  std::string Email;                // omitted when empty
  std::vector<CanaryToken> Tokens;  // omitted when empty
  friend bool operator==(const CanaryConfig&, const CanaryConfig&) = default;
};

// ---- secrets.json ----

struct Secrets {
  PhoneConfig Phone;
  CanaryConfig Canary;
  std::string ClipboardSeed;  // 64 lower-case hex digits; omitted when empty
  friend bool operator==(const Secrets&, const Secrets&) = default;
};

inline constexpr std::string_view kSecretsSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// A missing file gives empty Secrets; a damaged file, bad Base64 or a blob of another machine
// gives the failing step's error and leaves the file untouched.
Result<Secrets> LoadSecrets();
// Compact JSON, machine protection, Base64, atomic write, then the secrets' access list.
Status SaveSecrets(const Secrets& secrets);
Result<std::string> protect(std::string_view bytes);
Result<std::string> unprotect(std::string_view bytes);
// Sets the path's access list (protected) from an SDDL text; owner, group and audit entries stay.
Status SetSDDL(std::string_view path, std::string_view sddl);

// ---- public\status.json ----

struct PublicAlert {
  veq::Time Time;
  bool Test = false;  // omitted when false
  bool Open = false;  // omitted when false
  friend bool operator==(const PublicAlert&, const PublicAlert&) = default;
};

struct Public {
  std::string Version;
  Time Heartbeat;
  std::vector<HealthItem> Health;  // when not empty
  int Baits = 0;
  int BaitsHealthy = 0;
  bool AutoUpdate = false;
  std::string UpdateChannel;  // when not empty
  std::optional<UpdateStatus> Update;
  std::optional<Time> IsolatedSince;
  int Frozen = 0;
  int Blocked = 0;
  int Alerts = 0;
  int OpenAlerts = 0;
  std::optional<int> CutOff;
  std::optional<int> Waiting;
  std::optional<PublicAlert> Latest;
  bool TrayOff = false;  // when true

  // Placeholder settings and state for the unprivileged dashboard.
  struct Placeholders {
    Config config;
    State state;
  };
  Placeholders View() const;
  friend bool operator==(const Public&, const Public&) = default;
};

// state may be null. CutOff, Waiting and Latest are left to the caller.
Public MakePublic(const Config& settings, const State* state, std::string_view version, int alertCount,
                  int openCount);
Status SavePublic(const Public& status);
Result<Public> LoadPublic();

// ---- test-phone.json ----

struct TestPhone {
  std::string AlertID;
  bool Sent = false;
  std::string Error;      // omitted when empty
  bool Retrying = false;  // omitted when false
  friend bool operator==(const TestPhone&, const TestPhone&) = default;
};

Status SaveTestPhone(std::string_view alertID, bool sent, std::string_view errorText, bool retrying);
// None when missing, unreadable, damaged or of another alert id.
std::optional<TestPhone> LoadTestPhone(std::string_view alertID);

// ---- checks of phone settings ----

// Refuses a text longer than `longest` bytes or holding a control character.
Status plain(std::string_view name, std::string_view text, std::size_t longest);
// A bare e-mail address.
bool ValidEmail(std::string_view text);
bool ValidNtfyTopic(std::string_view topic);
// An ntfy server address without a topic.
Status CheckNtfyServer(std::string_view text);
// Whether plain http:// is allowed for this host (the person's own network).
bool onOwnNetwork(std::string_view host);

// A parsed web address (scheme lower-cased; host without port or IPv6 brackets).
struct WebAddress {
  std::string Scheme;
  std::string Host;  // host name without port
  std::string Port;  // empty when none named
  std::string Path;
};
Result<WebAddress> webAddress(std::string_view name, std::string_view text, bool httpsOnly);

}  // namespace veq::config
