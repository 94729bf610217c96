// Shared set-up of the single-sign-on tests: one temporary data folder per
// test process (set before anything builds the application constants), a
// trace log with every level on, and the cookie segment that the session
// service would own.
#pragma once
#include <initializer_list>
#include <string>

// The whole trace log written so far.
std::string ssoTestLogText();
// Sets key=value in section "sso" of the settings file.
void setSsoSetting(const std::wstring& key, const std::wstring& value);
// QA mode on with the feature text, or off.
void setQaFeature(bool on, const std::wstring& feature);
// Fails the test (showing the log around it) for each text found in the trace log.
void expectNoSecretInLog(std::initializer_list<const char*> secrets);
