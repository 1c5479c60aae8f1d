// Fuzz target: event payloads through the network record's decoders (network reports, process
// starts and stops, DNS answers) and, when they decode, into a record. The first two bytes pick
// the report and its version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netrec/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using namespace veq::netrec;
  static const veq::Time t = veq::Time::FromUnix(1'700'000'000);
  static Record rec([] { return t; });
  std::string_view d(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::uint8_t which = data[0], version = data[1];
  switch (which % 4) {
    case 0:
      if (auto n = detail::network(static_cast<std::uint16_t>(version), d))
        rec.Send(t, n->PID, n->Remote, n->Size, n->Connect, n->UDP);
      break;
    case 1:
      if (auto p = detail::procStart(t, version, d)) rec.StartedSeq(p->PID, p->PPID, p->Created, p->Image, p->Seq, p->ParentSeq);
      break;
    case 2:
      if (auto p = detail::procStop(t, d)) rec.Exited(p->PID, p->Created, p->Exited);
      break;
    default:
      if (auto a = detail::dnsAnswer(d)) rec.Resolved(t, 1, a->Name, a->Addrs);
      break;
  }
  return 0;
}
