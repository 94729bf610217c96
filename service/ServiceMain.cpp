// ksqvservice: the session service that owns the shared session segments.
#include "core/AppConstants.h"

int main(int argc, char** argv)
{
    getAppConstants();
    return 0;
}
