#include "config/secrets.h"

#include "base/jsonx.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/dpapi.h"
#include "platform/fs.h"

namespace veq::config {

namespace {

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = std::uint8_t(in[i]) << 16;
    if (rest == 2) n |= std::uint8_t(in[i + 1]) << 8;
    out += kB64[n >> 18];
    out += kB64[(n >> 12) & 63];
    out += rest == 2 ? kB64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int b64Value(char c) {
  auto pos = kB64.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Standard Base64 with padding; the error names the first bad byte's offset.
Result<std::string> base64Decode(std::string_view in) {
  auto bad = [](std::size_t at) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", at), codes::kInvalidData));
  };
  if (in.size() % 4 != 0) return bad(in.size() - in.size() % 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = b64Value(c)) < 0) return bad(i + k);
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::string mask(std::string_view topic) {
  if (topic.size() > 9) return "********" + std::string(topic.substr(topic.size() - 2));
  return "********";
}

std::string trimOneSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// ---- protection ----

Result<std::string> protect(std::string_view bytes) {
  if (bytes.empty()) bytes = "{}";
  return platform::ProtectMachine(bytes);
}

Result<std::string> unprotect(std::string_view bytes) {
  if (bytes.empty()) return std::string("{}");
  return platform::UnprotectMachine(bytes);
}

// ---- secrets.json ----

Result<Secrets> LoadSecrets() {
  auto data = platform::ReadFile(paths::SecretsFile());
  if (!data) {
    if (notExist(data.error())) return Secrets{};
    return Fail(data.error());
  }
  auto blob = base64Decode(str::TrimSpace(*data));
  if (!blob) return Fail(blob.error());
  auto plainText = unprotect(*blob);
  if (!plainText) return Fail(plainText.error());
  Secrets s;
  if (auto r = jsonx::Unmarshal(*plainText, s); !r) return Fail(r.error());
  return s;
}

Status SaveSecrets(const Secrets& secrets) {
  auto blob = protect(jsonx::Marshal(secrets));
  if (!blob) return Fail(blob.error());
  // The temporary file is owner-only from its creation: the secrets are never readable by others.
  if (auto s = writeFileAtomic(paths::SecretsFile(), base64Encode(*blob), true); !s) return s;
  return SetSDDL(paths::SecretsFile(), kSecretsSDDL);
}

// ---- phone channel ----

std::string PhoneConfig::Describe() const {
  if (Kind == "ntfy") {
    std::string server = Ntfy.Server.empty() ? std::string(DefaultNtfyServer) : Ntfy.Server;
    return "ntfy (" + trimOneSlash(server) + "/" + mask(Ntfy.Topic) + ")";
  }
  if (Kind == "email") return "Email to " + Email.To;
  if (Kind == "discord") return "Discord webhook";
  if (Kind == "pushover") return "Pushover";
  return "off";
}

// ---- public\status.json ----

Public MakePublic(const Config& settings, const State* state, std::string_view version, int alertCount,
                  int openCount) {
  Public p;
  p.Version = std::string(version);
  p.AutoUpdate = settings.AutoUpdate;
  p.TrayOff = settings.TrayOff;
  p.UpdateChannel = str::EqualFold(str::TrimSpace(settings.UpdateChannel), "beta") ? "beta" : "stable";
  p.Alerts = alertCount;
  p.OpenAlerts = openCount;
  if (!state) return p;
  p.Heartbeat = state->Heartbeat;
  p.Health = state->Health;
  p.Update = state->Update;
  p.Frozen = static_cast<int>(state->Frozen.size());
  p.Blocked = static_cast<int>(state->Blocked.size());
  if (state->Isolation) p.IsolatedSince = state->Isolation->Since;
  for (const auto& [id, bait] : state->Baits) {
    if (bait.Status == "retired") continue;
    ++p.Baits;
    if (bait.Status == "ok") ++p.BaitsHealthy;
  }
  return p;
}

std::pair<Config, State> Public::View() const {
  Config c;
  c.AutoUpdate = AutoUpdate;
  if (UpdateChannel == "beta") c.UpdateChannel = "beta";
  State s = NewState();
  s.Heartbeat = Heartbeat;
  s.Health = Health;
  s.Update = Update;
  s.ServiceVersion = Version;
  s.Frozen.resize(static_cast<std::size_t>(std::max(Frozen, 0)));
  s.Blocked.resize(static_cast<std::size_t>(std::max(Blocked, 0)));
  if (IsolatedSince) {
    config::Isolation iso;
    iso.Since = *IsolatedSince;
    s.Isolation = iso;
  }
  for (int i = 0; i < Baits; ++i) {
    std::string key;
    key += static_cast<char>('a' + i % 26);
    key += static_cast<char>('0' + i / 26);
    s.Baits[key].Status = i < BaitsHealthy ? "ok" : "error";
  }
  return {std::move(c), std::move(s)};
}

Status SavePublic(const Public& status) { return writeJSONAtomic(paths::PublicStatusFile(), status); }

Result<Public> LoadPublic() {
  auto data = platform::ReadFile(paths::PublicStatusFile());
  if (!data) return Fail(data.error());
  Public p;
  if (auto r = jsonx::Unmarshal(*data, p); !r) return Fail(r.error());
  // The dashboard builds one placeholder per counted bait or process: a damaged count must not
  // make it allocate without bound. Alert counts size nothing and grow with the install's age.
  constexpr int kMaxSizingCount = 100000;
  auto damaged = [&](int n) {
    return Fail(Error(fmt::format("{} is damaged: a count of {} is out of range", paths::PublicStatusFile(), n),
                      codes::kDamaged));
  };
  for (int n : {p.Baits, p.BaitsHealthy, p.Frozen, p.Blocked})
    if (n < 0 || n > kMaxSizingCount) return damaged(n);
  for (int n : {p.Alerts, p.OpenAlerts})
    if (n < 0) return damaged(n);
  return p;
}

// ---- test-phone.json ----

Status SaveTestPhone(std::string_view alertID, bool sent, std::string_view errorText, bool retrying) {
  TestPhone t;
  t.AlertID = std::string(alertID);
  t.Sent = sent;
  t.Error = std::string(errorText);
  t.Retrying = retrying;
  return writeJSONAtomic(paths::TestPhoneFile(), t);
}

std::optional<TestPhone> LoadTestPhone(std::string_view alertID) {
  auto data = platform::ReadFile(paths::TestPhoneFile());
  if (!data) return std::nullopt;
  TestPhone t;
  if (!jsonx::Unmarshal(*data, t)) return std::nullopt;
  if (t.AlertID != alertID) return std::nullopt;
  return t;
}

}  // namespace veq::config
