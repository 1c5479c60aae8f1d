// The step runner: carries out a list of install, update or uninstall steps one after the other
// and shows the person what happens. On a console: a live list with a progress bar, a spinner on
// the running step, each step's result and slow steps' times; ctrl+c stops after the running
// step. Elsewhere (output redirected, JSON mode): one plain line per finished step.
//   if (auto st = ui::RunSteps("Setting up Vequell", install::Steps(opts)); !st) return st;
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/options.h"
#include "ui/loop.h"

namespace veq::ui {

// None when every hard step succeeded (soft failures included); else "<step name>: <error>",
// keeping the step's error code; "cancelled" (code kCancelled) when the person pressed ctrl+c,
// returned only once the running step has ended. An empty list prints nothing.
Status RunSteps(std::string_view title, const std::vector<install::Step>& steps);

// One long piece of work with no list of steps: on the console a single line, the spinner, the
// label and the work's progress, taken away when the work has ended (the caller then says how it
// went); anywhere else the work just runs. ctrl+c does not cut the work short.
//   auto said = ui::RunWithSpinner("Planting baits", [&](const install::ProgressFn& p) { return plant(p); });
Result<std::string> RunWithSpinner(std::string_view label,
                                   const std::function<Result<std::string>(const install::ProgressFn&)>& work,
                                   ProgramOptions opts = {});

}  // namespace veq::ui
