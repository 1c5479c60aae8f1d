/*
 * Turns a self-test request into JSON and back, and keeps it in a single file.
 */
#include "config/test_request.h"

#include "base/jsonx.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::config {

// Serves both writing and reading, so a renamed key changes both at once and older files lose that
// field.
template <class V>
void VisitFields(V& v, PendingTest& r) {
  v("pid", r.PID);
  v("nonce", r.Nonce);
  v("since", r.Since);
  v("createTime", r.CreateTime);
  v("clipboard", r.Clipboard, jsonx::kOmitEmpty);
  v("miner", r.Miner, jsonx::kOmitEmpty);
}

std::string EncodePendingTest(const PendingTest& t) { return jsonx::Marshal(t); }

std::optional<PendingTest> DecodePendingTest(std::string_view text) {
  PendingTest t;
  if (!jsonx::Unmarshal(text, t)) return std::nullopt;
  return t;
}

Status SavePendingTest(const PendingTest& t) { return platform::WriteFile(paths::TestFile(), EncodePendingTest(t)); }

std::optional<PendingTest> LoadPendingTest() {
  auto text = platform::ReadFile(paths::TestFile());
  // An unreadable file and a malformed one look the same to the caller.
  if (!text) return std::nullopt;
  return DecodePendingTest(*text);
}

Status RemovePendingTest() {
  auto s = platform::RemoveFile(paths::TestFile());
  // Only a missing file becomes success; other errors still reach the caller.
  if (!s && Is(s.error(), codes::kFileNotFound)) return {};
  return s;
}

}  // namespace veq::config
