// The JSON field lists of the settings, state, secrets and status records, for jsonx.
// It pulls in the JSON library: include it from .cpp files only.
#pragma once

#include "base/jsonx.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"

namespace veq::config {

// An empty value leaves no key behind, so this suits only a field whose missing key loads as that
// same empty value. Where a missing key loads as something else, the field has to be written even
// when empty.
inline constexpr unsigned kOmit = jsonx::kOmitEmpty;
// An empty list is written as null and its key stays in the file.
inline constexpr unsigned kNullE = jsonx::kNullIfEmpty;

// The calls run in the order in which the keys appear in the file. Fields go to the visitor by
// non-const reference, so one list can serve for reading as well as writing. UserInfo is also
// stored in State::BaitOwners, so a key changed here alters the state file as well as the
// settings.
template <class V>
void VisitFields(V& v, UserInfo& r) {
  v("sid", r.SID);
  v("name", r.Name);
  v("profile", r.Profile);
  v("desktop", r.Desktop);
  v("documents", r.Documents);
  v("downloads", r.Downloads);
  v("localAppData", r.LocalAppData);
  v("roamingAppData", r.RoamingAppData);
  v("decoyBrowser", r.DecoyBrowser, kOmit);
  v("variant", r.Variant, kOmit);
  v("embedded", r.Embedded, kOmit);
  v("names", r.Names, kOmit);
}

template <class V>
void VisitFields(V& v, BaitConfig& r) {
  v("id", r.ID);
  v("path", r.Path, kOmit);
}

template <class V>
void VisitFields(V& v, RazAriraz& r) {
  v("on", r.On, kOmit);
  v("categories", r.Categories, kOmit);
  v("allow", r.Allow, kOmit);
  v("pausedUntil", r.PausedUntil, kOmit);
}

// The raw numbers are stored, not the corrected ones: an EveryHours of 3 is written as 3, though
// Every() answers 4 hours.
template <class V>
void VisitFields(V& v, Undo& r) {
  v("on", r.On, kOmit);
  v("everyHours", r.EveryHours, kOmit);
  v("keepDays", r.KeepDays, kOmit);
  v("capPercent", r.CapPercent, kOmit);
  v("onSince", r.OnSince, kOmit);
}

template <class V>
void VisitFields(V& v, IgnoreRule& r) {
  v("path", r.Path, kOmit);
  v("signer", r.Signer, kOmit);
  v("sha256", r.SHA256, kOmit);
  v("commandLine", r.CommandLine, kOmit);
  v("dir", r.Dir, kOmit);
  // No key means every bait, just as the empty list does, so a rule whose last bait is taken out
  // widens to all of them.
  v("baits", r.Baits, kOmit);
  v("tricks", r.Tricks, kOmit);
  v("note", r.Note, kOmit);
}

template <class V>
void VisitFields(V& v, Config& r) {
  v("version", r.Version);
  v("user", r.User);
  v("baits", r.Baits, kNullE);
  v("preset", r.Preset);
  // Written even when empty, because a missing key loads the balanced responses: with kOmit, the
  // empty map of the "alert" preset would come back as "freeze" and "block-program" at "critical".
  v("responses", r.Responses);
  v("learningUntil", r.LearningUntil);
  v("ignore", r.Ignore, kNullE);
  v("phoneMinTier", r.PhoneMinTier);
  // CleanRecent and InstantFreeze load as true when their key is missing, so a false that was left
  // out of the file would turn back on.
  v("cleanRecent", r.CleanRecent);
  v("canaryEnabled", r.CanaryEnabled);
  v("instantFreeze", r.InstantFreeze);
  v("autoUpdate", r.AutoUpdate);
  v("updateChannel", r.UpdateChannel, kOmit);
  v("installedAt", r.InstalledAt);
  v("extra", r.Extra, kOmit);
  v("clipboardBait", r.ClipboardBait, kOmit);
  v("minerTrap", r.MinerTrap, kOmit);
  v("razAriraz", r.RazAriraz, kOmit);
  v("undo", r.Undo, kOmit);
  v("noRecorder", r.NoRecorder, kOmit);
  v("noMemoryImage", r.NoMemoryImage, kOmit);
  v("weeklySummary", r.WeeklySummary, kOmit);
  v("weeklySince", r.WeeklySince, kOmit);
  v("trayOff", r.TrayOff, kOmit);
  v("openAtStartup", r.OpenAtStartup, kOmit);
  v("noAgentTrust", r.NoAgentTrust, kOmit);
  // 0 is left out, and NetRecordCap() turns 0 into 32. Another value is stored as it is, even 48,
  // for which the cap is also 32.
  v("netRecordMiB", r.NetRecordMiB, kOmit);
}

template <class V>
void VisitFields(V& v, BaitFile& r) {
  v("path", r.Path);
  v("audit", r.Audit);
  v("text", r.Text, kOmit);
  v("size", r.Size);
  v("modTime", r.ModTime);
  v("created", r.Created);
  v("fileId", r.FileID, kOmit);
}

template <class V>
void VisitFields(V& v, BaitState& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("kind", r.Kind);
  v("files", r.Files, kNullE);
  v("createdDirs", r.CreatedDirs, kOmit);
  v("status", r.Status);
  v("statusNote", r.StatusNote, kOmit);
  v("retiredAt", r.RetiredAt);
  v("createdAt", r.CreatedAt);
  v("lastCheck", r.LastCheck);
  v("owner", r.Owner, kOmit);
}

template <class V>
void VisitFields(V& v, WaitingBait& r) {
  v("name", r.Name);
  v("owner", r.Owner, kOmit);
  v("since", r.Since);
  v("tried", r.Tried);
  v("why", r.Why, kOmit);
}

// Windows reuses process ids, so a pid alone does not name one process for long. The creation time
// beside it tells two holders of the same number apart.
template <class V>
void VisitFields(V& v, FrozenProcess& r) {
  v("pid", r.PID);
  v("createTime", r.CreateTime);
  v("image", r.Image);
  v("alertId", r.AlertID);
  v("since", r.Since);
}

template <class V>
void VisitFields(V& v, BlockedProgram& r) {
  v("path", r.Path);
  v("alertId", r.AlertID);
  v("since", r.Since);
}

template <class V>
void VisitFields(V& v, Isolation& r) {
  v("since", r.Since);
  v("alertId", r.AlertID);
  v("method", r.Method);
}

// OK carries no flag, so a failed item says false outright instead of lacking the key.
template <class V>
void VisitFields(V& v, HealthItem& r) {
  v("name", r.Name);
  v("ok", r.OK);
  v("detail", r.Detail, kOmit);
}

template <class V>
void VisitFields(V& v, UpdateStatus& r) {
  v("lastCheck", r.LastCheck);
  v("latest", r.Latest, kOmit);
  v("lastResult", r.LastResult, kOmit);
  v("updatedAt", r.UpdatedAt);
  v("updatedTo", r.UpdatedTo, kOmit);
}

template <class V>
void VisitFields(V& v, ClientDir& r) {
  v("path", r.Path);
  v("sid", r.SID, kOmit);
}

template <class V>
void VisitFields(V& v, WeeklyState& r) {
  v("sent", r.Sent, kOmit);
  v("tried", r.Tried, kOmit);
  v("tries", r.Tries, kOmit);
}

template <class V>
void VisitFields(V& v, UndoCopy& r) {
  v("id", r.ID);
  v("volume", r.Volume);
  v("device", r.Device, kOmit);
  v("created", r.Created);
  v("held", r.Held, kOmit);
  v("heldFor", r.HeldFor, kOmit);
}

template <class V>
void VisitFields(V& v, UndoStorage& r) {
  v("volume", r.Volume);
  v("before", r.Before);
  v("created", r.Created, kOmit);
  v("set", r.Set);
  v("theirs", r.Theirs, kOmit);
}

template <class V>
void VisitFields(V& v, UndoDisk& r) {
  v("volume", r.Volume);
  v("total", r.Total);
  v("free", r.Free);
  v("known", r.Known, kOmit);
  v("used", r.Used, kOmit);
  v("max", r.Max, kOmit);
  v("at", r.At);
}

// Every key here carries kOmit, and State gives the whole record kOmit too, so a missing key has
// to be read as empty.
template <class V>
void VisitFields(V& v, UndoState& r) {
  v("copies", r.Copies, kOmit);
  v("storage", r.Storage, kOmit);
  v("lastTry", r.LastTry, kOmit);
  v("lastError", r.LastError, kOmit);
  v("lastSkip", r.LastSkip, kOmit);
  v("lastCatchCopy", r.LastCatchCopy, kOmit);
  v("vanished", r.Vanished, kOmit);
  v("disks", r.Disks, kOmit);
  v("wasOn", r.WasOn, kOmit);
  v("baselines", r.Baselines, kOmit);
}

// Four keys are written whatever they hold: baits, heartbeat, learningNotice and appNewsSince.
// Unlike the list in Config, baits does not ask for null when empty.
template <class V>
void VisitFields(V& v, State& r) {
  v("baits", r.Baits);
  v("auditOriginal", r.AuditOriginal, kOmit);
  v("registryAuditOriginal", r.RegistryAuditOriginal, kOmit);
  v("bookmark", r.Bookmark, kOmit);
  v("isolation", r.Isolation, kOmit);
  v("blocked", r.Blocked, kOmit);
  v("frozen", r.Frozen, kOmit);
  v("pending", r.Pending, kOmit);
  v("disabledAdapters", r.DisabledAdapters, kOmit);
  v("dialCache", r.DialCache, kOmit);
  v("heartbeat", r.Heartbeat);
  v("serviceVersion", r.ServiceVersion, kOmit);
  v("health", r.Health, kOmit);
  v("persona", r.Persona, kOmit);
  v("update", r.Update, kOmit);
  v("learningNotice", r.LearningNotice);
  v("recorderDirs", r.RecorderDirs, kOmit);
  // The key and the field have different names. The key is what stored files hold: renamed to
  // match the field, it would no longer find the value saved under "clientRules".
  v("clientRules", r.ClientDirs, kOmit);
  v("baitOwners", r.BaitOwners, kOmit);
  v("formerFileIds", r.FormerFileIDs, kOmit);
  v("protected", r.Protected, kOmit);
  v("appNews", r.AppNews, kOmit);
  v("appNewsSince", r.AppNewsSince);
  v("appRefreshed", r.AppRefreshed, kOmit);
  v("whatsNewBase", r.WhatsNewBase, kOmit);
  v("weekly", r.Weekly, kOmit);
  v("undo", r.Undo, kOmit);
  v("waiting", r.Waiting, kOmit);
}

template <class V>
void VisitFields(V& v, NtfyConfig& r) {
  v("server", r.Server);
  v("topic", r.Topic);
  v("token", r.Token, kOmit);
}

template <class V>
void VisitFields(V& v, PushoverConfig& r) {
  v("appToken", r.AppToken);
  v("userKey", r.UserKey);
}

template <class V>
void VisitFields(V& v, DiscordConfig& r) {
  v("webhookUrl", r.WebhookURL);
}

template <class V>
void VisitFields(V& v, EmailConfig& r) {
  v("host", r.Host);
  v("port", r.Port);
  v("username", r.Username);
  v("password", r.Password);
  v("from", r.From);
  v("to", r.To);
  v("implicitTls", r.ImplicitTLS);
}

// No key depends on Kind: the four service sections are written each time, filled or not, so
// details held for a service that Kind does not name are kept in the file.
template <class V>
void VisitFields(V& v, PhoneConfig& r) {
  v("kind", r.Kind);
  v("ntfy", r.Ntfy);
  v("pushover", r.Pushover);
  v("discord", r.Discord);
  v("email", r.Email);
}

template <class V>
void VisitFields(V& v, PhoneSetting& r) {
  // Runs the base record's list on the same visitor, so its keys stand beside minTier on one level
  // and not in a nested object. The cast is needed: without it the call would choose this same
  // overload and recurse without end.
  VisitFields(v, static_cast<PhoneConfig&>(r));
  v("minTier", r.MinTier, kOmit);
}

template <class V>
void VisitFields(V& v, CanaryToken& r) {
  v("kind", r.Kind);
  v("token", r.Token);
  v("authToken", r.AuthToken);
  v("manageUrl", r.ManageURL);
  v("baitId", r.BaitID);
  v("data", r.Data);
}

template <class V>
void VisitFields(V& v, CanaryConfig& r) {
  v("email", r.Email, kOmit);
  v("tokens", r.Tokens, kOmit);
}

template <class V>
void VisitFields(V& v, Secrets& r) {
  v("phone", r.Phone);
  v("canary", r.Canary);
  v("clipboardSeed", r.ClipboardSeed, kOmit);
}

template <class V>
void VisitFields(V& v, PublicAlert& r) {
  v("time", r.Time);
  v("test", r.Test, kOmit);
  v("open", r.Open, kOmit);
}

// Keys without a flag are in each written record, even when their value is empty. The others
// appear only when they hold something, so a reader has to take their absence as empty.
template <class V>
void VisitFields(V& v, Public& r) {
  v("version", r.Version);
  v("heartbeat", r.Heartbeat);
  v("health", r.Health, kOmit);
  v("baits", r.Baits);
  v("baitsHealthy", r.BaitsHealthy);
  v("autoUpdate", r.AutoUpdate);
  v("updateChannel", r.UpdateChannel, kOmit);
  v("update", r.Update, kOmit);
  v("isolatedSince", r.IsolatedSince, kOmit);
  v("frozen", r.Frozen);
  v("blocked", r.Blocked);
  v("alerts", r.Alerts);
  v("openAlerts", r.OpenAlerts);
  v("cutOff", r.CutOff, kOmit);
  v("waiting", r.Waiting, kOmit);
  v("latest", r.Latest, kOmit);
  v("trayOff", r.TrayOff, kOmit);
}

// Sent is written even when false, so a failed test says so outright; the error text is added only
// when there is one.
template <class V>
void VisitFields(V& v, TestPhone& r) {
  v("alertId", r.AlertID);
  v("sent", r.Sent);
  v("error", r.Error, kOmit);
  v("retrying", r.Retrying, kOmit);
}

}  // namespace veq::config
