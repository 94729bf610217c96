// The shared segment "quorvane_shared" that holds the named mutexes.
//
// The segment is a Boost.Interprocess managed mapped file of 65,536 bytes in
// <data>/sessions. It never grows, so no process can reach past its mapping,
// and nothing removes it. A segment file is only ever published complete (see
// KSSharedMemory::open), so a process that dies while creating it leaves no
// half-initialised segment behind for the others to wait on. In a sessions
// folder that is not this user's own nothing is opened or made.
#pragma once
#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>

// A process-shared, robust, error-checking pthread mutex living in the segment.
struct KSInterprocessMutex {
    pthread_mutex_t mutex;
    KSInterprocessMutex();
};

class KSSharedMemory
{
  public:
    static constexpr size_t kSegmentBytes = 65536;

    explicit KSSharedMemory(const std::string& segmentName = "quorvane_shared");
    ~KSSharedMemory();
    KSSharedMemory(const KSSharedMemory&) = delete;
    KSSharedMemory& operator=(const KSSharedMemory&) = delete;

    // The mutex named segment name + objectName, found or constructed (once,
    // under the segment's own lock); null when the segment cannot be opened.
    KSInterprocessMutex* GetAllocPtr(const std::string& objectName);

    const std::string& name() const { return name_; }
    bool isOpen() const;
    // <data>/sessions/<segment name>.
    std::string segmentPath() const;

  private:
    bool open();

    struct Segment;
    std::string name_;
    std::unique_ptr<Segment> segment_;
    std::mutex openMutex_;
};
