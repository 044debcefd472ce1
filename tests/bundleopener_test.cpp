// Opening application bundles: which program a bundle names, what is refused,
// and that the program really starts, detached and without arguments.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "bundleopener.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

namespace {

// The body goes unescaped straight into the top dictionary, so a case passes ready-made key and
// value elements, or a whole nested dict when the key must not be at the top.
QByteArray plist(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// A program that records its working folder and its argument count.
const QByteArray kRecorder = "#!/bin/sh\necho \"$(pwd) $#\" > \"$BUNDLE_TEST_RECORD\"\n";

// The ASSERT macros return from the function they stand in, which is why this helper returns void.
// A failure here is recorded for the running test but ends only the helper.
void makeProgram(const QString& path, const QByteArray& text = kRecorder)
{
    ASSERT_TRUE(writeFile(path, text));
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

}  // namespace

TEST(BundleOpener, ProgramNamedByInfoPlistOrBundleName)
{
    // An empty field has a meaning in both columns, so a case without a plist and a refused case
    // need no flags of their own.
    struct Case {
        const char* what;
        QByteArray plistText;  // empty: no Info.plist
        QString expected;      // program name; empty: refused
    };
    const Case cases[] = {
        {"key in the top dictionary", plist("  <key>CFBundleName</key><string>X</string>\n"
                                            "  <key>CFBundleExecutable</key>\n  <string>realprog</string>\n"),
         "realprog"},
        {"no Info.plist", QByteArray(), "Demo Client"},
        {"key only in a nested dictionary",
         plist("  <key>Nested</key><dict><key>CFBundleExecutable</key><string>realprog</string></dict>\n"),
         "Demo Client"},
        {"key with no string value", plist("  <key>CFBundleExecutable</key><integer>3</integer>\n"), "Demo Client"},
        {"not a property list", "CFBundleExecutable = realprog", "Demo Client"},
        {"name leading out of MacOS", plist("  <key>CFBundleExecutable</key><string>../../../evil</string>\n"),
         QString()},
        {"name that is the parent", plist("  <key>CFBundleExecutable</key><string>..</string>\n"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps the Info.plist of one case from being found by the
        // next, as the case without one depends on.
        QTemporaryDir dir;
        const QString bundle = dir.path() + "/Demo Client.app";
        ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
        if (!c.plistText.isEmpty()) {
            ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist", c.plistText));
        }
        // Both candidate programs exist in each case, so the result shows which name was chosen
        // and not merely which file was there. The third program makes the escape real: from
        // Contents/MacOS, "../../../evil" climbs to Contents, to the bundle and to the temporary
        // folder, where evil is an executable file.
        makeProgram(bundle + "/Contents/MacOS/realprog");
        makeProgram(bundle + "/Contents/MacOS/Demo Client");
        makeProgram(dir.path() + "/evil");
        QString error;
        const QString program = BundleOpener::executablePath(bundle, &error);
        if (c.expected.isEmpty()) {
            EXPECT_TRUE(program.isEmpty()) << program.toStdString();
            EXPECT_TRUE(error.contains("invalid program name")) << error.toStdString();
        } else {
            // The fallback name is the bundle's own name without ".app", blank included: "Demo
            // Client.app" gives "Demo Client".
            EXPECT_EQ(program, QFileInfo(bundle).absoluteFilePath() + "/Contents/MacOS/" + c.expected);
        }
    }
}

TEST(BundleOpener, MissingOrNonExecutableProgramIsRefused)
{
    QTemporaryDir dir;
    const QString bundle = dir.path() + "/Tool.app";
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
    QString error;
    // The MacOS folder exists but is still empty, which sets this refusal apart from the one for a
    // bundle that does not exist.
    EXPECT_TRUE(BundleOpener::executablePath(bundle, &error).isEmpty());
    EXPECT_TRUE(error.contains("no program")) << error.toStdString();

    ASSERT_TRUE(writeFile(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\n"));
    // The program now has the expected name and readable content, so the lacking execute
    // permission is what is left to refuse.
    ASSERT_TRUE(QFile::setPermissions(bundle + "/Contents/MacOS/Tool", QFile::ReadOwner | QFile::WriteOwner));
    EXPECT_FALSE(BundleOpener::open(bundle, &error));
    EXPECT_TRUE(error.contains("not executable")) << error.toStdString();

    // The same error string is passed again and still holds the previous text, so the match below
    // needs this call to write its own.
    EXPECT_FALSE(BundleOpener::open(dir.path() + "/Nothing.app", &error));
    EXPECT_TRUE(error.contains("no application bundle")) << error.toStdString();
}

TEST(BundleOpener, OpenStartsTheProgramDetachedWithoutArguments)
{
    QTemporaryDir dir;
    const QString bundle = dir.path() + "/With Blank.app";
    const QString record = dir.path() + "/record";
    ASSERT_TRUE(QDir().mkpath(bundle + "/Contents/MacOS"));
    ASSERT_TRUE(writeFile(bundle + "/Contents/Info.plist",
                          plist("<key>CFBundleExecutable</key><string>run me</string>\n")));
    makeProgram(bundle + "/Contents/MacOS/run me");
    // The started program inherits the environment of this process, so the variable must be set
    // before open.
    qputenv("BUNDLE_TEST_RECORD", QFile::encodeName(record));
    QString error;
    EXPECT_TRUE(BundleOpener::open(bundle, &error)) << error.toStdString();
    // The shell creates the record file before echo writes to it. Waiting for the final newline
    // avoids reading an empty or partial record.
    EXPECT_TRUE(waitFor([&] { return readFile(record).endsWith("\n"); }));
    qunsetenv("BUNDLE_TEST_RECORD");
    // The record shows that the program ran in the bundle's MacOS folder, and the 0 that it got no
    // arguments, even though both the bundle and the program have a blank in their names.
    EXPECT_EQ(readFile(record), QFile::encodeName(QFileInfo(bundle).absoluteFilePath()) + "/Contents/MacOS 0\n");
}
