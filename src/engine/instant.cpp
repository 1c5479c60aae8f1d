// The instant road's decision: asked while the opener of a bait is still held inside its open.
#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {

InstantAnswer Engine::DecideInstantOpWhy(std::uint32_t pid, std::string_view path, detect::Op op) {
  (void)pid;
  (void)path;
  (void)op;
  return {false, "the instant decision is not built yet"};
}

void Engine::HandleOpenOp(std::uint32_t pid, std::string path, detect::Op op, Time at,
                          std::vector<std::uint32_t> frozen) {
  detect::Access a;
  a.PID = pid;
  a.Path = std::move(path);
  a.Op = op;
  a.Time = at;
  handle(std::move(a), std::move(frozen));
}

}  // namespace veq::engine
