/* The C clients' check: a failed condition is counted and printed with the
 * case it belongs to and its line; the client exits non-zero at the end when
 * any failed. */
#ifndef QUORVANE_TESTS_CLIENT_CHECKS_H
#define QUORVANE_TESTS_CLIENT_CHECKS_H

#include <stdio.h>

static int failures = 0;
static const char* caseName = "";

#define CHECK(cond, ...)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            ++failures;                                                                                                \
            printf("FAIL %s:%d: ", caseName, __LINE__);                                                                \
            printf(__VA_ARGS__);                                                                                       \
            printf("\n");                                                                                              \
        }                                                                                                              \
    } while (0)

#endif
