// A release of the product made by the test, the way the update server
// publishes one: each file (whole, LZMA2-packed or gzip-packed) under
// "/<version>/<group>/<name>", and the product ini, LZMA2-packed, beside its
// RSA-PSS signature made with the demo key.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace testsupport {

struct ReleaseFile
{
    enum Kind { Whole, Lzma2, Gzip };

    QString group;      // product-ini group, the folder on the server
    QString path;       // installed path (relative to the installation folder,
                        // without "SharedSupport/" for the group common_client)
    QByteArray content; // the installed bytes
    Kind kind = Whole;

    // The ini key: the path, with "._lzma2_" or ".gz" behind a packed one.
    QString key() const;
};

// size bytes that packing does not shrink, the same for the same seed.
QByteArray noise(int size, quint32 seed);

class TestRelease
{
public:
    TestRelease(int version, int clientUpdate);

    void addFile(const ReleaseFile& file) { m_files.append(file); }
    // A raw line "key=value" in a group, added to the ini as it stands.
    void addLine(const QString& group, const QString& key, const QString& value);

    // The product ini's text and what the server holds, by request path.
    QByteArray productIni() const;
    QHash<QByteArray, QByteArray> serverFiles() const;
    // The name of the product ini for the release's step.
    QString productIniName() const;

private:
    int m_version;
    int m_clientUpdate;
    QList<ReleaseFile> m_files;
    QList<QStringList> m_lines; // group, key, value
};

}  // namespace testsupport
