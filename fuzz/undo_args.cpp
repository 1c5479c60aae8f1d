// The alert id and the copy id a person gives `veq undo preview` and `veq undo restore`, split at
// the first newline: the alert is looked up in a store of two, the copy in a list of two.
#include <cstdint>
#include <cstdlib>

#include "alerts/alerts.h"
#include "base/strings.h"
#include "fuzz/machine.h"
#include "undo/planfor.h"

namespace {

void storeTwo() {
  using namespace veq;
  for (const char* id : {"20270115-080000-abcd", "20270115-090000-ab12"}) {
    alerts::Alert a;
    a.ID = id;
    a.Kind = "write";
    a.Tier = "critical";
    if (!alerts::Save(a)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veq;
  static const bool ready = [] {
    fuzz::UseTempMachine();
    storeTwo();
    return true;
  }();
  (void)ready;
  auto text = fuzz::Text(data, size);
  auto nl = text.find('\n');
  std::string alertID(text.substr(0, nl));
  std::string copyID(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));

  // Only a stored alert comes back, and only for a text that is a part of its id.
  if (auto a = alerts::Load(alertID)) {
    if (!alerts::IDShape(a->ID) || (!a->ID.starts_with(alertID) && !a->ID.ends_with(alertID))) std::abort();
  }
  static const std::vector<undo::Copy> copies = {
      {"{6A0E3C1B-0000-4000-8000-000000000001}", "\\\\?\\Volume{c}\\", "", Time{}, true, "VEQ"},
      {"{6A0E3C1B-0000-4000-8000-000000000002}", "\\\\?\\Volume{c}\\", "", Time{}, false, "System"}};
  // Only a listed copy is ever named, and only by its own id, braces and case aside.
  if (auto c = undo::FindCopy(copies, copyID)) {
    auto bare = [](std::string s) {
      s = str::ToLower(s);
      while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.erase(0, 1);
      while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.pop_back();
      return s;
    };
    if (bare(c->ID) != bare(copyID)) std::abort();
  }
  return 0;
}
