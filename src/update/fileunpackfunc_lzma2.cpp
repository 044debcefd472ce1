#include "fileunpackfunc_lzma2.h"

#include <QDebug>

#include "besidefile.h"
#include "packedfile.h"

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& src, const QString& dst, quint64 maxSize)
    : SlowFileOpFunc(src, dst), m_maxSize(maxSize)
{
}

bool FileUnpackFunc_lzma2::run()
{
    // Synced here, on the pool, so that putting it in place costs little.
    return unpackFile(m_src, m_dst) && BesideFile::syncFile(m_dst);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& output)
{
    // The engine renames the output into place only once the file has been
    // rebuilt and checked, so a failure leaves the path as it was.
    const bool ok = binpatch::UnpackPackedFile(source.toUtf8().constData(),
                                               output.toUtf8().constData(), m_maxSize);
    qDebug() << "unpackFile" << source << output << m_maxSize << (ok ? "true" : "false");
    return ok;
}
