// Decoding the version server's reply into a VersionsResult.
#include <gtest/gtest.h>

#include <string>

#include "UpdateMessage.pb.h"
#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>
#include "support/versionsreply.h"
#include "updateserverclient.h"

using com::quillmore::update::Versions;
using testsupport::versionsReply;

namespace {

// Serializing without the required-field check is what lets the table below hold messages that
// lack fields; SerializeAsString expects a fully initialized message.
std::string partial(const Versions& message)
{
    return message.SerializePartialAsString();
}

}  // namespace

TEST(VersionMessages, ParseResults)
{
    Versions noLicense;
    noLicense.add_channels()->set_name("stable");

    // The licence id and the channel name are set here, so the rejection has to come from the
    // absent version_string; channelWithoutNumber does the same for version_number.
    Versions channelWithoutString;
    channelWithoutString.set_licenseagreementid(3);
    auto* c = channelWithoutString.add_channels();
    c->set_name("stable");
    c->set_version_number(12);

    Versions channelWithoutNumber;
    channelWithoutNumber.set_licenseagreementid(3);
    auto* d = channelWithoutNumber.add_channels();
    d->set_name("stable");
    d->set_version_string("1.2");

    const QByteArray valid = versionsReply({{"stable", 4711, "3.1.2"}});
    const std::string validBytes(valid.constData(), valid.size());

    // Expected codes: 0 for a decoded reply, 1 for a null pointer, 2 for bytes that do not decode
    // or lack required fields. An empty channel list is still valid. In the garbage row each 0xff
    // has its continuation bit set, so the first tag never ends within the five bytes.
    struct Case
    {
        const char* what;
        std::string bytes;
        bool nullData;
        int expected;
    } cases[] = {
        {"valid reply", validBytes, false, 0},
        {"licenseAgreementId only", versionsReply({}).toStdString(), false, 0},
        {"null data", validBytes, true, 1},
        {"empty reply", std::string(), false, 2},
        {"licenseAgreementId missing", partial(noLicense), false, 2},
        {"channel without version_string", partial(channelWithoutString), false, 2},
        {"channel without version_number", partial(channelWithoutNumber), false, 2},
        {"garbage", std::string("\xff\xff\xff\xff\xff", 5), false, 2},
        {"truncated", validBytes.substr(0, validBytes.size() - 2), false, 2},
    };
    for (const Case& tc : cases) {
        // A fresh result for each row means the emptiness checks below see only what this call
        // wrote: a failed parse must leave no partial data.
        VersionsResult result;
        // The null row keeps the length of the valid bytes, so code 1 depends on the pointer
        // alone; the empty row passes a real pointer with length 0 and gets 2.
        const int code = parseVersions(tc.nullData ? nullptr : tc.bytes.data(), int(tc.bytes.size()), result);
        EXPECT_EQ(code, tc.expected) << tc.what;
        if (code != 0) {
            EXPECT_TRUE(result.channelNames.empty()) << tc.what;
            EXPECT_TRUE(result.channels.empty()) << tc.what;
            EXPECT_EQ(result.licenseAgreementId, 0) << tc.what;
        }
    }
}

TEST(VersionMessages, ValidReplyFillsTheRecord)
{
    const QByteArray bytes = versionsReply({{"stable", 4711, "3.1.2"}, {"beta", 4800, "3.2 beta"}}, 42);
    VersionsResult result;
    // ASSERT stops the test here on failure, since the checks below need a filled result.
    ASSERT_EQ(parseVersions(bytes.constData(), bytes.size(), result), 0);
    EXPECT_EQ(result.licenseAgreementId, 42);
    EXPECT_EQ(result.channelNames, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(result.getVersionNumber("stable"), 4711);
    EXPECT_EQ(result.getVersionString("stable"), "3.1.2");
    EXPECT_EQ(result.getVersionNumber("beta"), 4800);
    EXPECT_EQ(result.getVersionString("beta"), "3.2 beta");
    // Unknown names give 0 and the empty string.
    EXPECT_EQ(result.getVersionNumber("alpha"), 0);
    EXPECT_EQ(result.getVersionString("alpha"), "");
}

TEST(VersionMessages, DuplicateNameKeepsFirstValues)
{
    const QByteArray bytes = versionsReply({{"beta", 1, "first"}, {"stable", 5, "s"}, {"beta", 2, "second"}});
    VersionsResult result;
    ASSERT_EQ(parseVersions(bytes.constData(), bytes.size(), result), 0);
    EXPECT_EQ(result.channelNames, (std::vector<std::string>{"beta", "stable", "beta"}));
    // The name list keeps all three entries in reply order, while channels holds one per distinct
    // name; the later beta (2, "second") does not overwrite 1 and "first".
    EXPECT_EQ(result.channels.size(), 2u);
    EXPECT_EQ(result.getVersionNumber("beta"), 1);
    EXPECT_EQ(result.getVersionString("beta"), "first");
}

TEST(VersionMessages, UnknownFieldsAreSkipped)
{
    QByteArray bytes = versionsReply({{"stable", 9, "nine"}});
    // Field 15, varint 1, then field 16, length-delimited "xy".
    bytes.append("\x78\x01", 2);
    // The tag bytes 82 01 give 2 + 128 = 130, which is 16 * 8 + 2: field 16, wire type 2. The next
    // byte, 02, is the length of "xy".
    bytes.append("\x82\x01\x02xy", 5);
    VersionsResult result;
    ASSERT_EQ(parseVersions(bytes.constData(), bytes.size(), result), 0);
    EXPECT_EQ(result.getVersionNumber("stable"), 9);
}

TEST(VersionMessages, ServerUrlHasFixedPath)
{
    std::string url;
    getUpdateServerUrl(url);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - std::string("/qm7-client-2").size()), "/qm7-client-2");
}

TEST(VersionMessages, RuntimeMatchesTheGeneratedCode)
{
    // Ends the process when the protobuf library does not fit the headers.
    ProtobufHelper::initialize();
    VersionsResult result;
    const QByteArray bytes = versionsReply({{"alpha", 3, "three"}});
    EXPECT_EQ(parseVersions(bytes.constData(), bytes.size(), result), 0);
}

TEST(VersionMessagesDeathTest, FixedOldVersionNumbersAbort)
{
    // Why the check takes the numbers of the headers in use: a program that
    // claims to be built against 3.0.0 is refused by the current runtime (its
    // exception, uncaught as in the program, ends the process).
    EXPECT_DEATH([]() noexcept { google::protobuf::internal::VerifyVersion(3000000, 3000000, "old.cpp"); }(),
                 "3\\.0\\.0");
}
