#pragma once

#include <QtGlobal>

// A consistency check that stays active in every build: a failed one is a
// fatal message naming the violated expression, which the message handler logs
// and flushes before the process ends.
#define QM7_CHECK(expr)                                                                                \
    ((expr) ? static_cast<void>(0)                                                                     \
            : qFatal("Consistency check failed: \"%s\" in %s, line %d", #expr, __FILE__, __LINE__))
