/*
 * Builds the notice that goes to the helper and turns it into JSON and back. VisitFields pairs
 * each member with its key, and Encode and Decode turn exceptions into failed results, so a caller
 * has only the result to check.
 */
#include "notify/envelope.h"

#include <exception>

#include "base/jsonx.h"

namespace veq::notify {

template <class V>
void VisitFields(V& v, Envelope& r) {
  v("alert", r.Alert, jsonx::kOmitEmpty);
  v("learningEnded", r.LearningEnded, jsonx::kOmitEmpty);
  v("trusted", r.Trusted, jsonx::kOmitEmpty);
  v("autopsy", r.Autopsy, jsonx::kOmitEmpty);
  v("toastOnly", r.ToastOnly, jsonx::kOmitEmpty);
  v("appArrived", r.AppArrived, jsonx::kOmitEmpty);
}

Envelope ToastAlert(const alerts::Alert& a, std::string_view title) {
  // Starts from a blank alert, so a field not copied here, such as the process or the actions,
  // stays out of the toast's envelope.
  alerts::Alert c;
  c.ID = a.ID;
  c.Time = a.Time;
  c.Kind = a.Kind;
  c.Tier = a.Tier;
  c.Title = std::string(title);
  c.Summary = a.Summary;
  c.Test = a.Test;
  c.Status = a.Status;
  Envelope e;
  e.Alert = std::move(c);
  e.ToastOnly = true;
  return e;
}

Result<std::string> Encode(const Envelope& e) {
  try {
    return jsonx::Marshal(e);
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
}

Result<Envelope> Decode(std::string_view text) {
  if (text.size() > kEnvelopeLimit) text = text.substr(0, kEnvelopeLimit);
  Envelope e;
  try {
    if (auto s = jsonx::Unmarshal(text, e); !s) return Fail(s.error());
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
  return e;
}

}  // namespace veq::notify
