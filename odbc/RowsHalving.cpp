/*
 * Takes a retry by lowering the counter with compare-and-swap; a refused or non-qualifying call
 * leaves it at -1.
 */
#include "odbc/RowsHalving.h"

std::atomic<int32_t> sendRetryCounter{1};

bool takeRowsHalvingRetry(bool qualifies, std::atomic<int32_t>& counter)
{
    if (!qualifies) {
        counter.store(-1);
        return false;
    }
    int32_t c = counter.load();
    while (c > 0 && !counter.compare_exchange_weak(c, c - 1)) {
    }
    if (c <= 0)
        counter.store(-1);
    return c > 0;
}
