/*
 * Sends a setup command's two signals: a reload control to the service, and a test message to the
 * phone that uses the addresses from the stored state and has 30 seconds.
 */
#include "install/options.h"

#include <chrono>

#include "config/state.h"
#include "notify/phone.h"
#include "svcctl/svcctl.h"

namespace veq::install {

Status Reload() { return svcctl::Send(svcctl::kReload); }

Status SendTest(const config::PhoneConfig& phone) {
  // The addresses the service remembered, for a PC whose lookups fail.
  notify::AddressMap known;
  // Without a readable state the map stays empty and the test is still sent.
  if (auto st = config::LoadState()) known = st->DialCache;
  notify::Sender sender(phone, std::make_shared<notify::DialCache>(std::move(known)));
  notify::Message m{"Vequell is set up",
                    "Phone alerts work: if something takes the bait on your PC, you'll hear about it here.", 3};
  return sender.Send(platform::HttpContext::WithTimeout(std::chrono::seconds(30)), m);
}

}  // namespace veq::install
