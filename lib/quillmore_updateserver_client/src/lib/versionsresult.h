#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One channel's version as the version server lists it.
struct ChannelVersion
{
    int32_t versionNumber = 0;
    std::string versionString;
};

// The version server's reply in plain containers.
struct VersionsResult
{
    int32_t licenseAgreementId = 0;
    // Channel names in reply order; a name sent twice is listed twice.
    std::vector<std::string> channelNames;
    // Per name, the values of its first occurrence.
    std::map<std::string, ChannelVersion> channels;

    // The channel's version string, or an empty string for an unknown name.
    const std::string& getVersionString(const std::string& channelName) const;
    // The channel's version number, 0 for an unknown name.
    int32_t getVersionNumber(const std::string& channelName) const;
};
