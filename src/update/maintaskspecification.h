#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

class Configuration;
class FileReplaceListTaskSpecification;
class QNetworkAccessManager;

// The root of one update session's task tree: runs the session's chain of
// children strictly one after another. The session ends with it. It owns the
// session's work lists: one child fills them, the later ones read them.
//
// Once the client's files have all been replaced, a cancel no longer stops
// the chain: the deletions and post-install commands still run, so that no
// update is left half done.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* nam, Configuration* cfg, QObject* parent, qreal weight);

    QNetworkAccessManager* m_nam;
    Configuration* m_config;
    DownloadReplaceList m_lists;

public slots:
    void execute() override;
    void reset() override;
    void cancel() override;

private:
    void makeSubtasksAndStart();

    FileReplaceListTaskSpecification* m_replaceList = nullptr; // a subtask; step two only
    bool m_finishing = false;
};
