#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

class Configuration;
class QNetworkAccessManager;

// The root of one update session's task tree: runs the session's chain of
// children strictly one after another. The session ends with it. It owns the
// session's work lists: one child fills them, the later ones read them.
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

private:
    void makeSubtasksAndStart();
};
