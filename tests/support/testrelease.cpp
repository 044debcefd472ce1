/*
 * Builds the files of a made-up release in memory, keyed by request path. serverFiles packs the
 * added files, lets productIni describe them by size and SHA-512, signs the ini through a
 * temporary folder and returns it packed beside its signature. served and ReleaseFile::key both
 * switch on the file's kind, so a new kind needs a case in each.
 */
#include "support/testrelease.h"

#include <QTemporaryDir>

#include <stdexcept>

#include "configuration.h"
#include "support/opensslhelper.h"
#include "support/packedfixture.h"
#include "support/releasefixture.h"

namespace testsupport {

// A linear congruential generator: unsigned arithmetic wraps modulo 2^32, so a seed gives the same
// bytes everywhere. The top byte is taken because the low bits of such a generator repeat after
// short periods.
QByteArray noise(int size, quint32 seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = char(seed >> 24);
    }
    return out;
}

QString ReleaseFile::key() const
{
    switch (kind) {
    case Lzma2: return path + "._lzma2_";
    case Gzip: return path + ".gz";
    case Whole: break;
    }
    return path;
}

TestRelease::TestRelease(int version, int clientUpdate)
    : m_version(version)
    , m_clientUpdate(clientUpdate)
{
}

void TestRelease::addLine(const QString& group, const QString& key, const QString& value)
{
    m_lines.append({group, key, value});
}

QString TestRelease::productIniName() const
{
    return QString(m_clientUpdate ? "qm7_" : "") + Configuration::clientTypeName(m_clientUpdate) + ".ini";
}

namespace {

QByteArray served(const ReleaseFile& file)
{
    switch (file.kind) {
    case ReleaseFile::Lzma2: return makePackedFile(file.content);
    case ReleaseFile::Gzip: return makeGzipFile(file.content);
    case ReleaseFile::Whole: break;
    }
    return file.content;
}

} // namespace

QByteArray TestRelease::productIni() const
{
    // Grouped by hand, in the order given; keys and values need no escaping
    // as long as they hold no ini specials, which the tests keep to.
    QStringList groups;
    // A QHash has no fixed order, so groups remembers the order in which the names first appeared.
    QHash<QString, QStringList> lines;
    auto add = [&](const QString& group, const QString& line) {
        if (!groups.contains(group))
            groups.append(group);
        lines[group].append(line);
    };
    for (const ReleaseFile& file : m_files) {
        const QByteArray download = served(file);
        QString value = sha512Hex(download) + "::" + QString::number(download.size());
        // A whole file has just "digest::size" of the download; a packed one adds the digest, size
        // and path of its unpacked content.
        if (file.kind != ReleaseFile::Whole)
            value += "::" + sha512Hex(file.content) + "::" + QString::number(file.content.size()) + "::" + file.path;
        add(file.group, file.key() + "=" + value);
    }
    for (const QStringList& line : m_lines)
        add(line.at(0), line.at(1) + "=" + line.at(2));
    QByteArray out;
    for (const QString& group : groups) {
        out += "[" + group.toUtf8() + "]\n";
        for (const QString& line : lines.value(group))
            out += line.toUtf8() + "\n";
    }
    return out;
}

QHash<QByteArray, QByteArray> TestRelease::serverFiles() const
{
    const QByteArray folder = "/" + QByteArray::number(m_version) + "/";
    QHash<QByteArray, QByteArray> out;
    // productIni packs the files separately for its digests, so packing must give the same bytes
    // both times.
    for (const ReleaseFile& file : m_files)
        out.insert(folder + file.group.toUtf8() + "/" + file.key().toUtf8(), served(file));

    const QByteArray ini = productIni();
    QTemporaryDir work;
    const QString plain = work.filePath("product.ini");
    // The signature covers the plain ini text, not the packed form that is served.
    if (!writeAll(plain, ini) || !signFile(demoPrivateKeyPem(), plain, plain + ".sig"))
        throw std::runtime_error("cannot sign the product ini");
    const QByteArray name = productIniName().toUtf8();
    out.insert(folder + name + "._lzma2_", makePackedFile(ini));
    out.insert(folder + name + ".sig", readAll(plain + ".sig"));
    return out;
}

}  // namespace testsupport
