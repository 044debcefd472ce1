/*
 * Applies a patch and syncs the result. run passes the three paths to patchFile, which converts
 * them to UTF-8 and calls ApplyEnsemblePatch; that function reduces the engine's status to a bool
 * and logs the details. The output is synced only if patching succeeded.
 */
#include "filefuncpatch.h"

#include <QByteArray>
#include <QDebug>

#include "besidefile.h"

// The patch travels as the base's second source, which run reads back as m_src2.
FileFuncPatch::FileFuncPatch(const QString& src, const QString& patch, const QString& dst, quint64 maxSize)
    : SlowFileOpFunc(src, patch, dst), m_maxSize(maxSize)
{
}

bool FileFuncPatch::run()
{
    // Synced here, on the pool, so that putting it in place costs little.
    return patchFile(m_src, m_src2, m_dst) && BesideFile::syncFile(m_dst);
}

bool FileFuncPatch::patchFile(const QString& source, const QString& patch, const QString& output)
{
    // Held in named variables because the raw pointers from constData must stay valid until the
    // engine call returns.
    const QByteArray oldPath = source.toUtf8();
    const QByteArray patchPath = patch.toUtf8();
    const QByteArray newPath = output.toUtf8();
    const bool ok = ApplyEnsemblePatch(oldPath.constData(), patchPath.constData(), newPath.constData(), m_maxSize);
    qDebug() << "Patch result" << (ok ? "true" : "false");
    return ok;
}

bool ApplyEnsemblePatch(const binpatch::oschar* old, const binpatch::oschar* patch,
                        const binpatch::oschar* output, quint64 maxSize)
{
    const binpatch::PatchStatus status = binpatch::ApplyEnsemblePatchFiles(old, patch, output, maxSize);
    qDebug() << "ApplyEnsemblePatch status =" << int(status) << old << patch << output << maxSize;
    if (status == binpatch::PATCH_OK)
        return true;
    // The statuses that get a line of their own; every other one fails
    // with the status line alone.
    static const struct {
        binpatch::PatchStatus status;
        const char* line;
    } kLines[] = {
        {binpatch::PATCH_BAD_MAGIC, "Not an ensemble patch"},
        {binpatch::PATCH_BAD_VERSION, "Wrong version patch"},
        {binpatch::PATCH_BAD_HEADER, "Corrupt patch"},
        {binpatch::PATCH_STREAM_ERROR, "Stream error (likely out of memory or disk space)"},
        {binpatch::PATCH_DISASSEMBLY_FAILED, "Disassembly failed (could be because of memory issues)"},
    };
    // The table only adds a line to the log; the result is false whether or not the status is
    // found in it.
    for (const auto& entry : kLines) {
        if (entry.status == status)
            qDebug() << entry.line;
    }
    return false;
}
