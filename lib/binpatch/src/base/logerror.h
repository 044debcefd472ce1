// Error lines of the patch engine: error level, empty channel, id 0.
#ifndef BINPATCH_LOGERROR_H
#define BINPATCH_LOGERROR_H

#include "log.h"

#include <string>

namespace binpatch {

inline void LogError(const std::string& message)
{
    LogWrite(message, LogLevel_ERROR, std::string(), 0);
}

// Logs the message and returns false, for failure paths.
inline bool LogErrorAndFail(const std::string& message)
{
    LogError(message);
    return false;
}

} // namespace binpatch

#endif
