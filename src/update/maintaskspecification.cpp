#include "maintaskspecification.h"

#include "configuration.h"
#include "inidownloadtaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager* nam, Configuration* cfg,
                                             QObject* parent, qreal weight)
    : ComposedTaskSpecification(1, parent, weight)
    , m_nam(nam)
    , m_config(cfg)
{
}

void MainTaskSpecification::execute()
{
    emit message(tr("Starting update process for ")
                 + (m_config->m_clientUpdate == 1 ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::reset()
{
    deleteSubtasks();
    m_lists.clear();
    TaskSpecification::reset();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    addSubtask(new IniDownloadTaskSpecification(m_nam, m_config, this, 0.1));
    m_state = TASK_RUNNING;
    startSubtasks();
}

void MainTaskSpecification::subtasksDone()
{
    // The list building, installation and self-update steps are not part of
    // this build yet: a session that got this far has installed nothing.
    if (evaluateSubtasks() == TASK_FINISHED) {
        emit message(tr("This updater cannot install files yet"));
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}
