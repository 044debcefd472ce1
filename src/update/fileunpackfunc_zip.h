#pragma once

#include "slowfileopfunc.h"

#include <limits>

// Decompresses a gzip file. A failed run leaves no output file. The output may
// not grow past maxSize bytes: a stream that decodes to more fails.
class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString& src, const QString& dst,
                       quint64 maxSize = std::numeric_limits<quint64>::max());

    bool run() override;
    // Output first, then the gzip source.
    bool unpackFile(const QString& output, const QString& source);

    quint64 m_maxSize;
};
