// Ending a tracing session, with the offer to pack the session's files and
// the configuration program's log into a zip archive beside them.
#pragma once
#include "core/CBIConfig.h"
#include "core/Outcome.h"
#include "platform/Dialogs.h"

#include <string>
#include <vector>

namespace configui
{

// The files of a tracing session, all in <data>/logs.
struct TracingFiles {
    std::wstring driverLog; // quorvane_<stamp>.log
    std::wstring httpDump;  // quorvane_<stamp>.log-w.txt
    std::wstring cfgLog;    // quorvanecfg.log
    std::wstring archive;   // quorvane_<stamp>.zip
};
TracingFiles tracingFiles(const std::wstring& dataFolder, const std::wstring& logTimestamp);

// Starts a tracing session: IsTracingStarted, LogTimestamp = now, the main
// trace log reopened as quorvane_<stamp>, settings saved. The session starts
// in any case; the failure's reason is the whole text to show the person who
// started it: a failed save (this process traces, the others do not, as they
// start from the saved settings) with the settings file and why, and a log
// file that cannot be opened (this process's lines are lost) with the file
// and why.
Outcome startTracing(CBIConfig& config);

// Packs the files that exist, each with its backup (<name>.bak, the lines a
// rotation moved aside), into the archive; a success when every add and the
// archive's write succeeded, else the failure naming each file and the
// archive that failed. Failures are logged too, never thrown.
Outcome writeLogBundle(const TracingFiles& files);

// Ends the session (the settings saved first, so that the bundle holds every
// line traced until tracing stopped), asks (owner's message box) whether to
// build the bundle, builds it on OK and shows it, or reports "Unable to
// create the zip of the log files" with what failed. The archive is owner-only, as the logs. False only when a bundle
// was attempted and failed.
bool endTracing(ksplatform::Dialog* owner, CBIConfig& config);

} // namespace configui
