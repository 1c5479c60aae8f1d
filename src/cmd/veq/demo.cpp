// `veq demo`: the main job on this machine root in one step. It plants the default baits for a
// person of the machine, switches file auditing on, and runs the service in the console, so that
// reading a bait from another terminal shows the freeze and the stored alert.
#include "cmd/veq/demo.h"

#include <cstdlib>

#include <fmt/format.h>

#include "config/claim.h"
#include "config/config.h"
#include "install/sync.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/linux/model.h"  // the demo may make a person in the machine model
#include "platform/machine.h"
#include "paths/paths.h"
#include "service/service.h"
#include "winsec/winsec.h"

namespace veq::demo {

namespace {

// The person the baits are for: who ran this through sudo, else the first person of the machine,
// else one made in the machine model only.
Result<config::UserInfo> person() {
  if (const char* su = std::getenv("SUDO_USER"); su && *su)
    if (auto u = people::ByName(su)) return u;
  auto all = platform::Accounts();
  if (all.empty()) {
    auto made = platform::AddAccount("alex", 1000, false);
    if (!made) return Fail(made.error().Wrap("making a person in the machine model"));
    all.push_back(*made);
  }
  return people::Lookup(all.front().sid.str());
}

Result<config::Config> settings() {
  if (auto c = config::LoadConfig()) return c;  // planted before: the same person and baits again
  auto who = person();
  if (!who) return Fail(who.error());
  config::Config cfg = install::RecommendedSettings(*who);
  cfg.InstalledAt = Now();
  if (auto s = config::SaveConfig(cfg); !s) return Fail(s.error().Wrap("saving the settings"));
  return cfg;
}

}  // namespace

Status Run(const std::string& version) {
  if (auto s = platform::EnsureMachine(); !s) return Fail(s.error().Wrap("make the model machine"));
  // Nothing is written to the data folder before it is the system's own.
  if (auto s = config::LockDataDir(); !s) return Fail(s.error().Wrap("restricting the data folder"));
  auto cfg = settings();
  if (!cfg) return Fail(cfg.error());
  // What can be planted is; a bait whose place something else holds is left out and named.
  if (auto said = install::SyncBaits(*cfg)) fmt::print("{}\n", *said);
  else fmt::print("Not every bait was planted: {}\n", said.error().message());
  if (!install::anyPlanted()) return Fail("planting the baits: none could be planted");
  if (auto on = winsec::EnsureFileSystemAudit(); !on)
    return Fail(on.error().Wrap("switching file auditing on"));
  if (auto st = config::LoadState()) {
    for (const auto& [id, b] : st->Baits) {
      if (b.Status == "retired" || b.Files.empty()) continue;
      auto host = platform::HostPath(b.Files.front().Path);
      std::string_view name = cfg->User.Name;
      if (auto slash = name.rfind('\\'); slash != std::string_view::npos) name = name.substr(slash + 1);
      // A stealer is a program of the person's own: a program of the system (/usr/bin/cat) reading
      // a bait is only warned of, a copy of it in their Downloads is frozen.
      const std::string dl = cfg->User.Profile + "\\Downloads\\reader";
      const std::string reader = platform::HostPath(dl).value_or(dl);
      fmt::print("Try it from another terminal with a program of {0}'s own, a copy of cat in their Downloads (/usr/bin/cat "
                 "itself is a program of the system, only warned of):\n  runuser -u {0} -- cp /usr/bin/cat '{1}'\n"
                 "  runuser -u {0} -- '{1}' '{2}'\n",
                 name, reader, host ? *host : b.Files.front().Path);
      break;
    }
  }
  fmt::print(
      "Alerts are stored in {}; the service log echoes here. From another terminal, `veq resume <alert id>` lets a "
      "frozen reader go on and `veq release` undoes everything. Ctrl+C stops the service; what it froze stays frozen "
      "until you answer.\n\n",
             platform::HostPath(paths::AlertsDir()).value_or(paths::AlertsDir()));
  service::Options so;
  so.Version = version;
  return service::Run(true, std::move(so));
}

}  // namespace veq::demo
