// The maker and product names that name the data folder
// (<ALLUSERSPROFILE>/<maker>/<product>) and the settings file.
#pragma once

inline constexpr const wchar_t* kMakerName = L"Kestrova";
inline constexpr const wchar_t* kProductName = L"Quorvane";
