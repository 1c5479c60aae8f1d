#include "platform/memory.h"

#include <malloc.h>

namespace veq::platform {

void LimitHeaps() { (void)mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { (void)malloc_trim(0); }

}  // namespace veq::platform
