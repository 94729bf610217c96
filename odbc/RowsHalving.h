// Note_rows_halving: one process-wide counter that allows a single
// rows-halving retry after "ILQWWCUT" (1 at load, 0 after the granted retry,
// -1 after the first block read that did not qualify). Atomic, so that two
// statements failing at once cannot both take the one retry.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> sendRetryCounter;

// After a block read: true when it qualified (an "ILQWWCUT" failure) and
// the one retry was still there to take. The Power BI and Qlik statements
// keep a counter of their own.
bool takeRowsHalvingRetry(bool qualifies, std::atomic<int32_t>& counter = sendRetryCounter);
