/*
 * Stores the secrets, the public status and the result of a phone test, each in its own JSON file.
 * Secrets are turned into JSON, sealed, encoded as Base64 and written, then the file gets its
 * access list; loading undoes these steps in reverse. The public status is a summary of settings
 * and state reduced to counts and a few plain values, which View expands again into placeholder
 * records of the same size. The other two files are plain JSON.
 */
#include "config/secrets.h"

#include "base/codec.h"
#include "base/jsonx.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/internal.h"
#include "paths/paths.h"
#include "platform/dpapi.h"
#include "platform/fs.h"

namespace veq::config {

namespace {

std::string mask(std::string_view topic) {
  // The number of stars is fixed, so it doesn't give away the topic's length. Ten or more
  // characters show their last two: "veq_alerts-1" becomes "********-1".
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
  // Empty input is sealed as an empty JSON object, so what comes back can be parsed; unprotect
  // does the same for an empty blob.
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
    // A missing file is the normal state before the first save and gives empty secrets. Other read
    // errors are returned, so they can't pass for "nothing stored".
    if (notExist(data.error())) return Secrets{};
    return Fail(data.error().Wrap("read the secrets"));
  }
  // Blanks or a line end around the Base64 text are tolerated.
  auto blob = codec::Base64Decode(str::TrimSpace(*data));
  if (!blob) return Fail(blob.error().Wrap("decode the secrets"));
  auto plainText = unprotect(*blob);
  if (!plainText) return Fail(plainText.error().Wrap("unseal the secrets"));
  Secrets s;
  if (auto r = jsonx::Unmarshal(*plainText, s); !r)
    return Fail(r.error().Wrap(fmt::format("parse {}", paths::SecretsFile())));
  return s;
}

Status SaveSecrets(const Secrets& secrets) {
  auto blob = protect(jsonx::Marshal(secrets));
  if (!blob) return Fail(blob.error().Wrap("seal the secrets"));
  // The temporary file is owner-only from its creation: the secrets are never readable by others.
  if (auto s = writeFileAtomic(paths::SecretsFile(), codec::Base64Encode(*blob), true); !s) return s;
  // Comes after the write, because the list has to be on the file that now has this name. If it
  // fails, the error is returned with the new contents already in place.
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
  // Anything but "beta", in whatever case and with blanks around it, is published as "stable".
  p.UpdateChannel = str::EqualFold(str::TrimSpace(settings.UpdateChannel), "beta") ? "beta" : "stable";
  p.Alerts = alertCount;
  p.OpenAlerts = openCount;
  // Without a state, only the settings, version and alert counts are filled in.
  if (!state) return p;
  p.Heartbeat = state->Heartbeat;
  p.Health = state->Health;
  p.Update = state->Update;
  p.Frozen = static_cast<int>(state->Frozen.size());
  p.Blocked = static_cast<int>(state->Blocked.size());
  if (state->Isolation) p.IsolatedSince = state->Isolation->Since;
  for (const auto& [id, bait] : state->Baits) {
    // Retired baits are in neither count, so BaitsHealthy can't exceed Baits.
    if (bait.Status == "retired") continue;
    ++p.Baits;
    if (bait.Status == "ok") ++p.BaitsHealthy;
  }
  return p;
}

Public::Placeholders Public::View() const {
  Config c;
  c.AutoUpdate = AutoUpdate;
  if (UpdateChannel == "beta") c.UpdateChannel = "beta";
  State s = NewState();
  s.Heartbeat = Heartbeat;
  s.Health = Health;
  s.Update = Update;
  s.ServiceVersion = Version;
  // A negative count would turn into a huge size when cast, so it is raised to 0 first.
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
    // The healthy ones come first: with 5 baits of which 3 are healthy, three get "ok" and two
    // "error", and counting them again gives the same numbers.
    s.Baits[key].Status = i < BaitsHealthy ? "ok" : "error";
  }
  return {std::move(c), std::move(s)};
}

Status SavePublic(const Public& status) { return writeJSONAtomic(paths::PublicStatusFile(), status); }

Result<Public> LoadPublic() {
  auto data = platform::ReadFile(paths::PublicStatusFile());
  // A missing file is an error here, unlike in LoadSecrets.
  if (!data) return Fail(data.error().Wrap("read the public status"));
  Public p;
  if (auto r = jsonx::Unmarshal(*data, p); !r)
    return Fail(r.error().Wrap(fmt::format("parse {}", paths::PublicStatusFile())));
  // The dashboard builds one placeholder per counted bait or process: a damaged count must not
  // make it allocate without bound. Alert counts size nothing and grow with the install's age.
  constexpr int kMaxSizingCount = 100000;
  auto damaged = [&](int n) {
    return Fail(Error(fmt::format("{} is damaged: a count of {} is out of range", paths::PublicStatusFile(), n),
                      codes::kDamaged));
  };
  // 0 and 100000 still pass, -1 and 100001 don't. The first bad count is the one named in the
  // error.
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
  // The file holds one result, so one that belongs to another alert counts as none, just like an
  // unreadable file.
  if (t.AlertID != alertID) return std::nullopt;
  return t;
}

}  // namespace veq::config
