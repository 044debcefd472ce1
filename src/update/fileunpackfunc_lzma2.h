#pragma once

#include "slowfileopfunc.h"

// Unpacks a packed-file container (LZMA2) with the patch engine. The unpacked
// file may not be larger than maxSize bytes; a container that declares more
// fails before anything is decoded.
class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileUnpackFunc_lzma2(const QString& src, const QString& dst, quint64 maxSize);

    bool run() override;
    bool unpackFile(const QString& source, const QString& output);

private:
    quint64 m_maxSize;
};
