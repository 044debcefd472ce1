/*
 * Stores the paths of a job; with one input, m_src2 is a null string.
 */
#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, QString(), dst)
{
}

SlowFileOpFunc::SlowFileOpFunc(const QString& src, const QString& src2, const QString& dst)
    : m_src(src)
    , m_src2(src2)
    , m_dst(dst)
{
}
