#include "filecopyfunc.h"

#include <QDebug>
#include <QFileInfo>

#include "filemove.h"

FileCopyFunc::FileCopyFunc(const QString& src, const QString& dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_src << m_dst;
    // Written straight to its name, exclusively and synced: no temporary file
    // of another name is left beside the destination by a kill.
    return !QFileInfo(m_src).isSymLink() && FileMove::copyEntry(m_src, m_dst);
}
