#pragma once

#include "composedtaskspecification.h"

class Configuration;
class QNetworkAccessManager;

// The root of one update session's task tree: runs the session's chain of
// children strictly one after another. The session ends with it.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    MainTaskSpecification(QNetworkAccessManager* nam, Configuration* cfg, QObject* parent, qreal weight);

    QNetworkAccessManager* m_nam;
    Configuration* m_config;

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
};
