/*
 * Builds a protobuf Versions message from a list of channels, in the order given, and returns its
 * serialized bytes.
 */
#include "versionsreply.h"

#include "UpdateMessage.pb.h"

namespace testsupport {

QByteArray versionsReply(const std::vector<ReplyChannel>& channels, int licenseAgreementId)
{
    com::quillmore::update::Versions message;
    message.set_licenseagreementid(licenseAgreementId);
    for (const ReplyChannel& c : channels) {
        auto* channel = message.add_channels();
        channel->set_name(c.name);
        channel->set_version_number(c.versionNumber);
        channel->set_version_string(c.versionString);
    }
    const std::string bytes = message.SerializeAsString();
    // The size is passed because serialized data may hold zero bytes.
    return QByteArray(bytes.data(), int(bytes.size()));
}

}  // namespace testsupport
