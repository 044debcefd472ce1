#include "fileunpackfunc_zip.h"

#include <QDebug>
#include <QFile>

#include <zlib.h>

#include "besidefile.h"

namespace {

constexpr int kBufferSize = 16384;

} // namespace

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString& src, const QString& dst, quint64 maxSize)
    : SlowFileOpFunc(src, dst)
    , m_maxSize(maxSize)
{
}

bool FileUnpackFunc_Zip::run()
{
    // Synced here, on the pool, so that putting it in place costs little.
    const bool ok = unpackFile(m_dst, m_src) && BesideFile::syncFile(m_dst);
    if (!ok)
        QFile::remove(m_dst);
    return ok;
}

bool FileUnpackFunc_Zip::unpackFile(const QString& output, const QString& source)
{
    QFile out(output);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    gzFile in = gzopen(source.toUtf8().constData(), "rb");
    if (!in)
        return false;
    gzrewind(in);

    char buffer[kBufferSize];
    quint64 written = 0;
    for (;;) {
        const int n = gzread(in, buffer, kBufferSize);
        if (n == 0) {
            // zlib reports a truncated or damaged stream only here: gzread
            // gives 0 as at a clean end, and the error is left in gzerror.
            int err = Z_OK;
            gzerror(in, &err);
            const bool cleanEnd = err == Z_OK;
            const bool closed = gzclose(in) == Z_OK;
            const bool flushed = out.flush();
            out.close();
            if (!cleanEnd || !closed || !flushed || out.error() != QFileDevice::NoError) {
                qDebug() << "unpackFile failed at the end of" << source << "zlib" << err;
                return false;
            }
            return true;
        }
        const bool tooLarge = n > 0 && quint64(n) > m_maxSize - written;
        if (tooLarge)
            qDebug() << "unpackFile: " << source << "grows past" << m_maxSize << "bytes";
        if (n < 0 || tooLarge || out.write(buffer, n) != n) {
            gzclose(in);
            out.close();
            QFile::remove(output);
            return false;
        }
        written += quint64(n);
    }
}
