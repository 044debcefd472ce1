/*
 * Supplies the version server's address and turns its protobuf reply into a VersionsResult,
 * copying only after parsing succeeded.
 */
#include "updateserverclient.h"

#include "UpdateMessage.pb.h"

namespace {
const std::string s_updateServerUrl = "http://versions.quillmore.com/qm7-client-2";
}

void getUpdateServerUrl(std::string& url)
{
    url = s_updateServerUrl;
}

int parseVersions(const void* data, int size, VersionsResult& out)
{
    if (!data)
        return PARSE_VERSIONS_NO_DATA;
    if (size < 0)
        return PARSE_VERSIONS_INVALID;
    com::quillmore::update::Versions message;
    // Parsing fills a local message, so a failure leaves out as it was.
    if (!message.ParseFromArray(data, size))
        return PARSE_VERSIONS_INVALID;
    fillVersionsResult(message, out);
    return PARSE_VERSIONS_OK;
}

void fillVersionsResult(const com::quillmore::update::Versions& message, VersionsResult& out)
{
    out.licenseAgreementId = message.licenseagreementid();
    for (const auto& channel : message.channels()) {
        out.channelNames.push_back(channel.name());
        // emplace keeps an existing entry; out is not cleared first, so earlier contents win too.
        out.channels.emplace(channel.name(), ChannelVersion{channel.version_number(), channel.version_string()});
    }
}
