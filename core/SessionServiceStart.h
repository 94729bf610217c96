// Starting the session service "ksqvservice" from a driver process, through
// the platform's service control, when a shared segment is missing.
#pragma once
#include <chrono>
#include <functional>

constexpr const char* kSessionServiceName = "ksqvservice";

// Starts the registered service when it is stopped and waits until it runs:
// a status poll every 500 ms for at most 5 seconds. false when the service is
// not registered or cannot be started; true once the start was accepted (also
// when it is not yet running after the wait). Declared in SharedSegment.h too.
bool StartService();

// True when the last start found no service registered: the shared tables
// are then missing on purpose (sessions are not shared), and callers log
// their failure to reach a table at a low level.
bool sessionServiceMissing();

// Test hooks: the poll interval and budget, and a replacement for the whole
// start (an empty function restores the real one).
void setServiceStartTiming(std::chrono::milliseconds interval, std::chrono::milliseconds budget);
void setServiceStarter(std::function<bool()> starter);
