// Fuzz target: rendered event XML through the parser and the object-access view, and query text
// through the event-log query compiler and evaluator. The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "evtlog/evtlog.h"
#include "platform/linux/eventlog_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto e = veq::evtlog::Parse(text);
    if (e) {
      if (auto a = veq::evtlog::AsObjectAccess(*e)) (void)veq::evtlog::Access(*a);
    }
    return 0;
  }
  auto q = veq::platform::linux_impl::EventQuery::Compile(text);
  if (!q) return 0;
  veq::platform::linux_impl::StoredEvent ev;
  ev.RecordID = 42;
  ev.Channel = "Security";
  ev.Record.Provider = "Microsoft-Windows-Security-Auditing";
  ev.Record.EventID = 4663;
  ev.Record.Keywords = 0x8010000000000000ull;
  ev.Record.TimeCreated = veq::Time::FromUnix(1797264001);
  ev.Record.Data = {{"ObjectName", "C:\\x"}, {"AccessMask", "0x1"}};
  (void)q->Matches(ev);
  // The rendering of a record must always parse.
  if (!veq::evtlog::Parse(veq::platform::linux_impl::RenderEventXml(ev))) __builtin_trap();
  return 0;
}
