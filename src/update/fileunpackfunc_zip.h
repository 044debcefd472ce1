#pragma once

#include "slowfileopfunc.h"

// Decompresses a gzip file. A failed run leaves no output file.
class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_Zip(const QString& src, const QString& dst);

    bool run() override;
    // Output first, then the gzip source.
    bool unpackFile(const QString& output, const QString& source);
};
