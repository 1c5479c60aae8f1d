// The `notify` helper the service starts in each signed-in person's session: one notice per run,
// chosen from the envelope, and for alerts that need an answer the question box.
//   notify::Show(envelope, cliPath, wait);
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "notify/envelope.h"

namespace veq::notify {

inline constexpr std::string_view kUsage = "usage: veq notify <alert-id>";

// What one run shows; `wait` is the pause that lets a lone toast's process start before the
// helper ends. Fails with kUsage when the envelope holds nothing to show.
Status Show(const Envelope& e, const std::string& cli, const std::function<void(std::chrono::nanoseconds)>& wait);
// The sample alert of `veq notify --demo`.
alerts::Alert demoAlert(const Time& now);
// The demo: its toast and its popup, whose answers run nothing.
void Demo(const Time& now);

}  // namespace veq::notify
