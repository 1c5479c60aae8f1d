// How a long-running process keeps its heap small.
#pragma once

namespace veq::platform {

// Few heaps for all threads: a heap per thread keeps what its thread freed. Called early: heaps
// made before it stay.
void LimitHeaps();

// Gives memory freed since back to the system; for quiet moments (it walks the heaps).
void ReturnFreeMemory();

}  // namespace veq::platform
