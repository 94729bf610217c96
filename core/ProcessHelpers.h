// Process names for the client detection, and the kind of machine we run on.
#pragma once
#include <string>

// Image base name of a process; empty when it cannot be read.
std::wstring getProcessBaseName(long pid);

// Image base name of a process, reporting the lookup to the debugger channel.
std::wstring getProcessNameFromPid(long pid);

// Image name of the process that hosts this one: the parent, or the
// grandparent when that is a host application ("QlikSense.exe", "tabsvc.exe",
// "PBIDesktop.exe", "RSHostingService.exe") that runs us through a helper
// process. Empty when the parent is unknown.
std::wstring getParentProcessName();

// A Linux image name against a Windows one: case ignored, and a trailing
// ".exe" on either side ignored.
bool imageNameMatches(const std::wstring& imageName, const std::wstring& windowsName);

// True on a machine without a graphical desktop login (the counterpart of a
// server edition).
bool isWindowsServer();
// The same, logging INFO "Windows OS Info : Server" or "... : Desktop".
bool checkWindowsServer();
