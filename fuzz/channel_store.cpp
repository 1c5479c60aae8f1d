// An event-log channel file of the machine model, read record by record and then appended to,
// whatever its lines hold.
#include <cstdlib>
#include <string>

#include "fuzz/machine.h"
#include "platform/linux/eventlog_store.h"

namespace {
using namespace veq;
namespace li = platform::linux_impl;

void readAll() {
  auto r = li::ChannelReader::Open("Fuzz");
  if (!r) return;
  for (int i = 0; i < 64; ++i) {
    auto batch = r->Next(li::EventQuery(), 16);
    if (!batch) return;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::UseTempMachine();
  const std::string host = li::ChannelFile("Fuzz");
  (void)platform::RemoveAll(platform::WinPathOf(li::EventLogDir()));  // what the last input set aside
  fuzz::Put(platform::WinPathOf(host), fuzz::Text(data, size));
  readAll();
  platform::EventRecordData rec;
  rec.Provider = "Fuzz";
  rec.EventID = 4663;
  auto id = li::AppendRecord("Fuzz", rec);
  // Whatever the file held, the record goes in (a damaged file or line is set aside first), unless
  // its ids are used up.
  if (!id && !Is(id.error(), platform::evtcodes::kLogFileFull)) std::abort();
  readAll();
  return 0;
}
