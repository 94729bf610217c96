/*
 * Runs an index loop on threads started for that one call, which claim indices from a shared
 * counter until it reaches the end.
 */
#include "platform/TaskPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform
{

std::size_t defaultTaskPoolSize()
{
    // This is 0 when the count is unknown, which the clamp turns into 2; 32 becomes 8.
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 8);
}

void parallelFor(std::size_t begin, std::size_t end, const std::function<void(std::size_t)>& body,
                 std::size_t maxThreads)
{
    if (begin >= end)
        return;
    const std::size_t count = end - begin;
    if (count == 1) {
        body(begin);
        return;
    }
    const std::size_t threads = std::min(count, maxThreads == 0 ? defaultTaskPoolSize() : maxThreads);

    std::atomic<std::size_t> next{begin};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto worker = [&] {
        for (std::size_t i = next++; i < end; i = next++) {
            // An exception leaving a thread's function would end the process, so it is kept for
            // the caller.
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureMutex);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    // Unwinding past joinable threads in pool would call std::terminate.
    try {
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(worker);
    } catch (...) {
        // No more threads to be had: the ones started (or this one) finish
        // the range.
        if (pool.empty())
            worker();
    }
    // The workers use this call's locals by reference, so all must end before it returns or reads
    // failure unlocked.
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace platform
