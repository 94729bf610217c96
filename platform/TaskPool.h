// A parallel loop over an index range on a bounded set of worker threads:
// the iterations are handed out one at a time to at most a fixed number of
// threads, and the call returns when every iteration has ended.
#pragma once
#include <cstddef>
#include <functional>

namespace platform
{

// Threads a loop uses at most: the processor count, kept between 2 and 8.
std::size_t defaultTaskPoolSize();

// Runs body(i) for every i in [begin, end) and waits for all of them. A range
// of one index runs on the calling thread. maxThreads 0 means
// defaultTaskPoolSize(). When an iteration throws, the others still run and
// the first exception is thrown again once all have ended.
void parallelFor(std::size_t begin, std::size_t end, const std::function<void(std::size_t)>& body,
                 std::size_t maxThreads = 0);

} // namespace platform
