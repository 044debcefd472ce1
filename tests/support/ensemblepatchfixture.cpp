/*
 * Passes both byte arrays to CreateEnsemblePatch and copies the resulting sink into a QByteArray.
 * Any result other than PATCH_OK gives an empty array, so callers must check for that before using
 * the patch.
 */
#include "support/ensemblepatchfixture.h"

#include "ensemble_patch_maker.h"
#include "streams.h"

namespace testsupport {

QByteArray makeEnsemblePatch(const QByteArray& old, const QByteArray& target)
{
    binpatch::ByteSink patch;
    if (binpatch::CreateEnsemblePatch(reinterpret_cast<const uint8_t*>(old.constData()), uint64_t(old.size()),
                                      reinterpret_cast<const uint8_t*>(target.constData()),
                                      uint64_t(target.size()), &patch)
        != binpatch::PATCH_OK)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(patch.data()), int(patch.size()));
}

} // namespace testsupport
