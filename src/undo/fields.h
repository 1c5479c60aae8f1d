// The JSON fields of undo's records, in the order they are written (base/jsonx.h reads them).
#pragma once

#include "base/jsonx.h"
#include "config/fields.h"
#include "undo/plan.h"
#include "undo/policy.h"
#include "undo/status.h"

namespace veq::undo {

using jsonx::kOmitEmpty;

// The strings are the JSON keys, and the order of the calls is the order in the written text. A
// value that counts as empty loses its key where kOmitEmpty is given.
template <class V>
void VisitFields(V& v, Copy& r) {
  v("id", r.ID);
  v("volume", r.Volume);
  v("device", r.Device, kOmitEmpty);
  v("created", r.Created);
  v("ours", r.Ours);
  v("kind", r.Kind);
}

// No field here has kOmitEmpty, so the three keys are written whatever their values.
template <class V>
void VisitFields(V& v, Choices& r) {
  v("everyHours", r.EveryHours);
  v("keepDays", r.KeepDays);
  v("capPercent", r.CapPercent);
}

// The hours, days and percent at this level are separate from the ones inside choices, which go
// through the overload for Choices above. Keep both sets when changing either.
template <class V>
void VisitFields(V& v, UndoStatus& r) {
  v("supported", r.Supported);
  v("why", r.Why, kOmitEmpty);
  v("on", r.On);
  v("everyHours", r.EveryHours);
  v("keepDays", r.KeepDays);
  v("capPercent", r.CapPercent);
  v("copies", r.Copies);
  v("held", r.Held);
  v("newest", r.Newest, kOmitEmpty);
  v("oldest", r.Oldest, kOmitEmpty);
  v("disks", r.Disks);
  v("lastTry", r.LastTry, kOmitEmpty);
  v("lastError", r.LastError, kOmitEmpty);
  v("lastSkip", r.LastSkip, kOmitEmpty);
  v("vanished", r.Vanished, kOmitEmpty);
  v("problem", r.Problem, kOmitEmpty);
  v("warn", r.Warn, kOmitEmpty);
  v("notes", r.Notes, kOmitEmpty);
  v("choices", r.Choices);
}

// Only path and kind are certain to be written, so a reader has to cope with the other keys being
// absent.
template <class V>
void VisitFields(V& v, Item& r) {
  v("path", r.Path);
  v("kind", r.Kind);
  v("size", r.Size, kOmitEmpty);
  v("was", r.Was, kOmitEmpty);
  v("now", r.Now, kOmitEmpty);
  v("nowSize", r.NowSize, kOmitEmpty);
  v("copy", r.Copy, kOmitEmpty);
  v("why", r.Why, kOmitEmpty);
}

// Counts are written even at zero.
template <class V>
void VisitFields(V& v, Counts& r) {
  v("restore", r.Restore);
  v("bytes", r.Bytes);
  v("unsure", r.Unsure);
  v("kept", r.Kept);
  v("new", r.New);
  v("skipped", r.Skipped);
}

template <class V>
void VisitFields(V& v, RootInfo& r) {
  v("path", r.Path);
  v("id", r.ID);
  v("moved", r.Moved, kOmitEmpty);
}

// The keys restore, unsure, kept, new and skipped appear here and again inside counts, where the
// overload for Counts writes them.
template <class V>
void VisitFields(V& v, Plan& r) {
  v("alert", r.Alert, kOmitEmpty);
  v("program", r.Program, kOmitEmpty);
  v("from", r.From);
  v("to", r.To);
  v("stopped", r.Stopped);
  v("manual", r.Manual, kOmitEmpty);
  v("copies", r.Copies);
  v("restore", r.Restore);
  v("unsure", r.Unsure);
  v("kept", r.Kept);
  v("new", r.New);
  v("skipped", r.Skipped);
  v("counts", r.Counts);
  v("notes", r.Notes);
  v("roots", r.Roots);
  v("digest", r.Digest);
  v("truncated", r.Truncated, kOmitEmpty);
  v("incomplete", r.Incomplete, kOmitEmpty);
  v("scanned", r.Scanned);
}

}  // namespace veq::undo
