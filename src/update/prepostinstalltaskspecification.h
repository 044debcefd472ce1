#pragma once

#include "asynctaskspecification.h"

class Configuration;
struct InstallCommand;

// One install command as a pool task (PrePostInstallFunc); its reboot request
// goes to RebootRequest::instance().
class PrePostInstallTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PrePostInstallTaskSpecification(const InstallCommand* command, Configuration* cfg, QObject* parent,
                                    qreal weight);

    const InstallCommand* m_command; // inside the main task's list; not owned
    Configuration* m_config;

public slots:
    ASyncFunc* createFunc() override;
    void runDone(bool ok) override;
};
