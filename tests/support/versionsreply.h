// Version-server replies for tests, made with the generated message classes.
#pragma once

#include <QByteArray>

#include <string>
#include <vector>

namespace testsupport {

struct ReplyChannel
{
    std::string name;
    int versionNumber = 0;
    std::string versionString;
};

// A serialized Versions message with the given channels.
QByteArray versionsReply(const std::vector<ReplyChannel>& channels, int licenseAgreementId = 7);

}  // namespace testsupport
