#include "fileunpackfunc_lzma2.h"

#include <QDebug>
#include <QFile>

#include "packedfile.h"

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_src, m_dst);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString& source, const QString& output)
{
    // The engine writes the output only once the file has been rebuilt and
    // checked, but a failing final write can leave part of it behind. A file
    // that this call brought into being is removed again when it fails; one
    // that stood there before is left as the engine left it.
    const bool existed = QFile::exists(output);
    const bool ok = binpatch::UnpackPackedFile(source.toUtf8().constData(),
                                               output.toUtf8().constData());
    qDebug() << "unpackFile" << source << output << (ok ? "true" : "false");
    if (!ok && !existed)
        QFile::remove(output);
    return ok;
}
