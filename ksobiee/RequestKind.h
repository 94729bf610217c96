// The kinds of a statement execution request (QueryRequest::kind and the
// kind argument of ExecuteSqlQuery).
#pragma once
#include <cstdint>

enum RequestKind : int32_t {
    REQUEST_BLOCK_READ = 0, // the rows of a page of the paged query
    REQUEST_SCHEMA = 1,     // execute: the result's columns ("SAWRowsetSchema")
    REQUEST_DATA = 2,       // execute: the rows only ("SAWRowsetData")
    REQUEST_NONE = 3,       // nothing to send
};
