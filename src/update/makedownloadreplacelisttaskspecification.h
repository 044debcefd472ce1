#pragma once

#include <QSharedPointer>

#include "asynctaskspecification.h"
#include "downloadreplacelist.h"

class Configuration;

// Builds the session's five work lists from the verified product ini on the
// thread pool (MakeDownloadReplaceListFunc) and, only when that succeeds,
// hands them to the main task's lists.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    MakeDownloadReplaceListTaskSpecification(Configuration* cfg, DownloadReplaceList* target,
                                             QObject* parent, qreal weight);

    Configuration* m_config;
    DownloadReplaceList* m_target;
    // The job's own output, shared with the job.
    QSharedPointer<DownloadReplaceList> m_result;

public slots:
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;
};
