/*
 * Looks channels up by name without adding missing ones to the map.
 */
#include "versionsresult.h"

namespace {
// Outlives every call, so getVersionString can return a reference to it.
const std::string s_emptyString;
}

const std::string& VersionsResult::getVersionString(const std::string& channelName) const
{
    const auto it = channels.find(channelName);
    return it == channels.end() ? s_emptyString : it->second.versionString;
}

int32_t VersionsResult::getVersionNumber(const std::string& channelName) const
{
    const auto it = channels.find(channelName);
    return it == channels.end() ? 0 : it->second.versionNumber;
}
