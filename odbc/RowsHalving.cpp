#include "odbc/RowsHalving.h"

std::atomic<int32_t> sendRetryCounter{1};

bool takeRowsHalvingRetry(bool qualifies)
{
    if (!qualifies) {
        sendRetryCounter.store(-1);
        return false;
    }
    int32_t c = sendRetryCounter.load();
    while (c > 0 && !sendRetryCounter.compare_exchange_weak(c, c - 1)) {
    }
    if (c <= 0)
        sendRetryCounter.store(-1);
    return c > 0;
}
