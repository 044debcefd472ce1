#include "filecopyfunc.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_src << m_dst;
    return QFile::copy(m_src, m_dst);
}
