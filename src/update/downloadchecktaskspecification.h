#pragma once

#include "checksignaturetaskspecification.h"

class DownloadTaskSpecification;

// The digest check of a downloaded file. When its sibling download took the
// file's SHA-512 digest while a download thread wrote it, the check compares
// that with the listed one at once, on this thread; otherwise it reads the
// file on the thread pool like any signature check. The outcome, the texts
// and the signals are the same either way.
class DownloadCheckTaskSpecification : public CheckSignatureTaskSpecification
{
    Q_OBJECT
public:
    DownloadCheckTaskSpecification(const QString& file, const QString& expectedHash,
                                   const DownloadTaskSpecification* download, QObject* parent,
                                   qreal weight);

public slots:
    void execute() override;

private:
    const DownloadTaskSpecification* m_download;
};
