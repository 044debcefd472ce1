#pragma once

#include "slowfileopspecification.h"

#include <limits>

// Decompresses one gzip file on the thread pool (FileUnpackFunc_Zip), into no
// more than maxSize bytes when a limit is given.
class FileUnpackTaskSpecification_zip : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& src,
                                    const QString& dst, QObject* parent, qreal weight);
    FileUnpackTaskSpecification_zip(RollbackDataList* rollback, const QString& src,
                                    const QString& dst, quint64 maxSize, QObject* parent, qreal weight);

public slots:
    ASyncFunc* createFunc() override;

private:
    quint64 m_maxSize = std::numeric_limits<quint64>::max();
};
