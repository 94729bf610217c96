// Values of attributes and descriptor fields as ODBC passes them: a number
// in the pointer argument on the way in, a fixed-size value written to the
// caller's buffer (and its size to the length field) on the way out.
#pragma once
#include "odbc/OdbcText.h"

#include <cstdint>
#include <cstring>

inline SQLULEN attributeNumber(SQLPOINTER value)
{
    return static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
}

// Writes value to target (when given) and its size to length (when given).
template <class T, class L> void writeAttributeValue(SQLPOINTER target, T value, L* length)
{
    if (target)
        std::memcpy(target, &value, sizeof(T));
    storeLength(length, static_cast<SQLLEN>(sizeof(T)));
}
