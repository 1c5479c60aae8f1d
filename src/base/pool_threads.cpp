/*
 * Moves thread handles from the live list to the ended list, and empties both for the caller to
 * join.
 */
#include "base/pool_threads.h"

#include <algorithm>
#include <iterator>

namespace veq {

void PoolThreads::Leave() {
  auto self = std::find_if(threads_.begin(), threads_.end(),
                           [](const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == threads_.end()) return;  // the end has begun: TakeAll holds this thread
  // Moved out before the erase, because destroying a joinable jthread here would make the thread
  // join itself.
  ended_.push_back(std::move(*self));
  threads_.erase(self);
}

std::vector<std::jthread> PoolThreads::TakeAll() {
  std::vector<std::jthread> all = std::exchange(threads_, {});
  std::move(ended_.begin(), ended_.end(), std::back_inserter(all));
  ended_.clear();
  return all;
}

}  // namespace veq
