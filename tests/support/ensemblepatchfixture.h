#pragma once

#include <QByteArray>

namespace testsupport {

// An ensemble patch from old to target made by the engine's patch maker.
QByteArray makeEnsemblePatch(const QByteArray& old, const QByteArray& target);

} // namespace testsupport
