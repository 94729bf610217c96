// The wait control lives in core/, where the sign-on client's HTTP layer
// reads it too (a sign-on counts against the login time-out).
#pragma once
#include "core/WaitControl.h"
