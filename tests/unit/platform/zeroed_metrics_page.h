#pragma once
// The metrics page can be mapped only once per process, so the tests of a
// binary share one page of four slots and each starts by zeroing all of it.
#include <gtest/gtest.h>

#include "platform/at_metrics.h"

namespace at::metrics_testing {

inline constexpr int pageSlots = 4;

inline void openZeroedPage() {
  ASSERT_EQ(at_metrics_init(pageSlots), 0);
  ASSERT_EQ(at_metrics_slots(), pageSlots);
  for (int s = 0; s < pageSlots; s++)
    for (int i = 0; i < AT_METRICS_CELLS; i++) at_metrics_set(s, i, 0);
  at_metrics_bind(0);
}

}  // namespace at::metrics_testing
