#pragma once

#include "slowfileopfunc.h"

#include "ensemble_patch.h"

// Applies an ensemble patch to an old file with the patch engine.
class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileFuncPatch(const QString& src, const QString& patch, const QString& dst, quint64 maxSize);

    bool run() override;
    bool patchFile(const QString& source, const QString& patch, const QString& output);

private:
    quint64 m_maxSize;
};

// Applies the patch at patch to old and writes new, of at most maxSize bytes;
// true only on success. The engine's status goes to the diagnostic log, with a
// line naming the common failures.
bool ApplyEnsemblePatch(const binpatch::oschar* old, const binpatch::oschar* patch,
                        const binpatch::oschar* output, quint64 maxSize);
