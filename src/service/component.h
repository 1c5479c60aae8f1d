// One subsystem of the running service as the service record drives it: started once the
// settings are in, handed every reload, ticked by the main loop and stopped by the orderly stop.
// The record registers its components in one ordered list (Server::registerComponents), starts
// and reloads them in that order and stops them in the reverse one.
//   class Filter final : public Component {
//     std::string_view name() const override { return "DNS filter"; }
//     void reload(const config::Config& cfg, const config::State&) override { f.apply(cfg); }
//     void stop() override { f.switchOut(); }
//   };
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "config/config.h"
#include "config/state.h"

namespace veq::service {

// The main loop's cadences.
enum class Tick { Minute, FiveMinutes, HalfHour };

// What a component's start is handed.
struct Starting {
  // Fires when the service stops: the component's tasks and waits end on it.
  std::stop_token stop;
  // Runs fn as a task of its own that ends with the service; a crash in it is logged as the job's.
  std::function<void(std::string_view job, std::function<void()> fn)> task;
};

class Component {
 public:
  virtual ~Component() = default;
  // What the log calls it: a crash in one of its ticks is logged under this name.
  virtual std::string_view name() const = 0;
  virtual void start(const Starting&) {}
  // The settings and the state a reload just read; reloads come one at a time.
  virtual void reload(const config::Config&, const config::State&) {}
  // The settings are none until a reload read them.
  virtual void tick(Tick, const std::optional<config::Config>&) {}
  // Part of the orderly stop; what the subsystem owns ends later, in the record's teardown.
  virtual void stop() {}
};

}  // namespace veq::service
