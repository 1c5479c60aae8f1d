// What the service hands the `notify` helper in the person's session: one JSON object on its
// standard input, every member left out when empty, false or zero.
//   auto text = notify::Encode(notify::ToastAlert(alert, "VEQ: " + alert.Title));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/alerts.h"
#include "base/error.h"

namespace veq::notify {

// The most of standard input the helper reads.
inline constexpr std::size_t kEnvelopeLimit = 4 * 1024 * 1024;

struct Envelope {
  std::optional<alerts::Alert> Alert{};
  bool LearningEnded = false;
  std::int64_t Trusted = 0;
  bool Autopsy = false;
  bool ToastOnly = false;
  bool AppArrived = false;
};

// A toast-only envelope: only who, what and when of the alert, under the given title.
Envelope ToastAlert(const alerts::Alert& a, std::string_view title);

Result<std::string> Encode(const Envelope& e);
// Input past kEnvelopeLimit is cut there first, as the helper reads no more.
Result<Envelope> Decode(std::string_view text);

}  // namespace veq::notify
