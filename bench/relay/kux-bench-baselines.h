/* The baselines of the relay rows (kux-bench-baselines.cpp says what each
 * does). */
#pragma once

#include "bench/relay/kux-bench-wire.h"

#include <cstddef>

namespace kux::bench {

enum class BaselineKind {
  kBatchedTcp,   /* the relay's framing and batches, prepared packets */
  kMinimalRelay, /* a copy of each block behind its header, then batches */
};

struct BaselineRate {
  double mb_per_s = 0;
  double packets_per_s = 0;
  double cpu_us_per_packet = 0; /* the sending (or relaying) thread's */
};

bool baseline_to_remote (BaselineKind kind, size_t block, BaselineRate *rate);
bool baseline_to_driver (BaselineKind kind, size_t block, BaselineRate *rate);

}  // namespace kux::bench
