#pragma once

#include "slowfileopfunc.h"

// Unpacks a packed-file container (LZMA2) with the patch engine.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString& src, const QString& dst);

    bool run() override;
    bool unpackFile(const QString& source, const QString& output);
};
