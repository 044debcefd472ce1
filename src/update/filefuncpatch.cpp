#include "filefuncpatch.h"

#include <QByteArray>
#include <QDebug>

FileFuncPatch::FileFuncPatch(const QString& src, const QString& patch, const QString& dst)
    : SlowFileOpFunc(src, patch, dst)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_src, m_src2, m_dst);
}

bool FileFuncPatch::patchFile(const QString& source, const QString& patch, const QString& output)
{
    const QByteArray oldPath = source.toUtf8();
    const QByteArray patchPath = patch.toUtf8();
    const QByteArray newPath = output.toUtf8();
    const bool ok = ApplyEnsemblePatch(oldPath.constData(), patchPath.constData(), newPath.constData());
    qDebug() << "Patch result" << (ok ? "true" : "false");
    return ok;
}

bool ApplyEnsemblePatch(const binpatch::oschar* old, const binpatch::oschar* patch,
                        const binpatch::oschar* output)
{
    const binpatch::PatchStatus status = binpatch::ApplyEnsemblePatchFiles(old, patch, output);
    qDebug() << "ApplyEnsemblePatch status =" << int(status) << old << patch << output;
    switch (status) {
    case binpatch::PATCH_OK:
        return true;
    case binpatch::PATCH_BAD_MAGIC:
        qDebug() << "Not an ensemble patch";
        break;
    case binpatch::PATCH_BAD_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case binpatch::PATCH_BAD_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case binpatch::PATCH_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case binpatch::PATCH_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    default:
        break;
    }
    return false;
}
