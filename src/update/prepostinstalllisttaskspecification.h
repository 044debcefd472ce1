#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "installcommand.h"

class Configuration;

// Runs the commands of one install list one after another; a required command
// that fails stops the list and fails it.
class PrePostInstallListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallListTaskSpecification(QList<InstallCommand>* list, Configuration* cfg, QObject* parent,
                                        qreal weight);

    QList<InstallCommand>* m_list; // the main task's list; not owned
    Configuration* m_config;

public slots:
    void execute() override;
    void reset() override;
};
