#pragma once

#include "asyncfunc.h"

#include <QString>

// Base of the jobs that make one output file from one or two input files on
// the thread pool. Works only on its own copies of the paths.
class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT
public:
    SlowFileOpFunc(const QString& src, const QString& dst);
    SlowFileOpFunc(const QString& src, const QString& src2, const QString& dst);

    QString m_src;
    QString m_src2;
    QString m_dst;
};
