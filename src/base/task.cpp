#include "base/task.h"

#include <atomic>
#include <memory>

#include "base/no_destructor.h"
#include "base/runner.h"
#include "base/workers.h"

namespace veq {
namespace {

// Side work is short and rare: a reader of a helper's answer, a look beside a wait. The bound on
// workers only keeps a flood from costing a thread each; past it the work waits its turn.
Workers& sidePool() {
  static NoDestructor<Workers> pool(Workers::Options{.threads = 64, .bound = 4096, .name = "side task"});
  return *pool;
}

}  // namespace

bool RunBeside(std::string name, std::move_only_function<void()> work, TaskLog log) {
  static std::atomic<Workers::Key> next{0};  // each piece of work its own key: none waits behind another
  // The pool's jobs are copyable: the work is shared with it, never copied.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(work));
  auto posted = sidePool().Post(next++, [name = std::move(name), shared, log = std::move(log)](std::stop_token) {
    (void)RunGuarded(name, [&] { (*shared)(); }, log);  // a panic is logged there
  });
  return posted == Workers::Posted::kQueued;
}

}  // namespace veq
