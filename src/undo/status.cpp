/*
 * Builds one summary of the undo copies from the settings and the saved state. StatusFrom first
 * fills in the figures, then, only when undo is on, picks at most one problem, or failing that at
 * most one warning, and adds notes about storage. StatusOf runs it with the real system and the
 * current time, StatusJSON serialises the result, and ago and Size word ages and amounts. Either
 * pointer may be null; what depends on it then keeps its defaults.
 */
#include "undo/status.h"

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/strings.h"
#include "config/fields.h"
#include "undo/fields.h"

namespace veq::undo {

UndoStatus StatusFrom(Supporter& sup, const config::Config* settings, const config::State* state, const Time& now) {
  UndoStatus st;
  st.Supported = true;
  st.Choices = Offered();
  if (auto s = sup.Supported(); !s) {
    st.Supported = false;
    st.Why = s.error().message();
  }
  if (settings) {
    const auto& u = settings->Undo;
    st.On = u.On && st.Supported;
    st.EveryHours = u.Every().count();
    st.KeepDays = u.Keep().count() / 24;
    st.CapPercent = u.Cap();
  }
  const config::UndoState* rec = state && state->Undo ? &*state->Undo : nullptr;
  if (rec) {
    for (const auto& c : rec->Copies) {
      ++st.Copies;
      // A hold that has run out no longer counts.
      if (c.Held.After(now)) ++st.Held;
      if (st.Newest.IsZero() || c.Created.After(st.Newest)) st.Newest = c.Created;
      if (st.Oldest.IsZero() || c.Created.Before(st.Oldest)) st.Oldest = c.Created;
    }
    if (!rec->Disks.empty()) st.Disks = rec->Disks;
    st.LastTry = rec->LastTry;
    st.LastError = rec->LastError;
    st.LastSkip = rec->LastSkip;
    // The seven days run from the copy's creation, not from its disappearance.
    for (const auto& c : rec->Vanished)
      if (now.Sub(c.Created) < std::chrono::hours(7 * 24)) st.Vanished.push_back(c);
  }
  if (!st.On) return st;

  // The first match wins, so a failure hides the other problems. Having no copy is a problem only
  // an hour after undo was turned on, or at once when that time isn't known.
  if (!st.LastError.empty()) {
    st.Problem = "the last copy failed: " + st.LastError;
  } else if (st.Copies == 0 && !st.LastTry.IsZero() && !st.LastSkip.empty()) {
    st.Problem = "no copy yet: " + st.LastSkip;
  } else if (st.Copies == 0 && settings &&
             (settings->Undo.Since().IsZero() || now.Sub(settings->Undo.Since()) > std::chrono::hours(1))) {
    st.Problem = "it's on, but there's no copy yet";
  } else if (st.Copies > 0 && now.Sub(st.Newest) > std::chrono::hours(st.EveryHours * 2 + 1)) {
    // With a copy due every 4 hours the limit is 4 * 2 + 1 = 9 hours, so one missed copy raises no
    // problem.
    st.Problem = fmt::format("the newest copy is {} old", ago(now.Sub(st.Newest)));
  }
  if (st.Problem.empty()) {
    if (!st.LastSkip.empty()) {
      st.Warn = "the last copy was skipped: " + st.LastSkip;
    } else if (!st.Vanished.empty()) {
      st.Warn = "some of VEQ's copies were deleted by something else";
    }
  }
  if (rec) {
    for (const auto& s : rec->Storage)
      if (s.Theirs)
        st.Notes.push_back(fmt::format(
            "Windows' shadow storage limit on {} was changed (to {}) after VEQ set it: VEQ leaves it as it is",
            DiskName(s.Volume), Size(s.Set)));
    for (const auto& d : st.Disks) {
      // Without this a disk of unknown size would get the note, since 0 >= 0 holds below.
      if (d.Total <= 0) continue;
      auto it = rec->Baselines.find(str::ToLower(d.Volume));
      std::int64_t base = it == rec->Baselines.end() ? 0 : it->second;
      // Compares percentages without dividing: with 1000 GB and a cap of 10, the note appears from
      // 100 GB.
      if (base * 100 >= d.Total * st.CapPercent)
        st.Notes.push_back(fmt::format(
            "System Restore and other programs' copies take {} on {}, more than VEQ's limit: that limit counts only "
            "VEQ's own copies",
            Size(base), DiskName(d.Volume)));
    }
  }
  return st;
}

UndoStatus StatusOf(const config::Config* settings, const config::State* state) {
  return StatusFrom(WindowsSystem(), settings, state, Now());
}

std::string StatusJSON(const UndoStatus& s) { return jsonx::Marshal(s); }

std::string ago(std::chrono::nanoseconds d) {
  // The cast drops part hours: 47 h 59 min is "47 hours", and 71 hours is "2 days".
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (h < 48) return fmt::format("{} hours", h);
  return fmt::format("{} days", h / 24);
}

std::string Size(std::int64_t n) {
  // Tested from the largest unit down. GB and MB keep one decimal, while KB is cut to a whole
  // number: 1572864 gives "1.5 MB", 2047 gives "1 KB".
  if (n >= (std::int64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(n) / (1 << 30));
  if (n >= (std::int64_t{1} << 20)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{} KB", n / 1024);
}

}  // namespace veq::undo
