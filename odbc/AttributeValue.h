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

// SQL_ATTR_ASYNC_ENABLE, of a connection or a statement: the driver runs
// every call to its end on the caller's thread (SQL_ASYNC_MODE answers
// SQL_AM_NONE). SQL_ASYNC_ENABLE_ON is replaced by SQL_ASYNC_ENABLE_OFF
// with 01S02 rather than refused, so an application that turns it on just in
// case keeps working; this is what the record says the value means.
inline constexpr const wchar_t* kSynchronousOnly = L" (every call runs to its end before it returns)";
