/*
 * Opens shared files with fixed creation flags; an existing file keeps its mode.
 */
#include "platform/SharedFiles.h"

#include <fcntl.h>

namespace ksplatform
{

int openSharedFile(const std::string& path, int flags)
{
    return ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
}

} // namespace ksplatform
