#pragma once

#include "slowfileopfunc.h"

// Copies m_src to m_dst; an existing destination is never overwritten.
class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    FileCopyFunc(const QString& src, const QString& dst);

    bool run() override;
};
