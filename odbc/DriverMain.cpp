// Library start-up of the driver.
#include "core/AppConstants.h"

namespace {
struct DriverLibrary {
    DriverLibrary() { getAppConstants(); }
};
DriverLibrary library;
} // namespace
