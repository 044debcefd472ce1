#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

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
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_config, &m_lists, this, 0.05));
    addSubtask(new DownloadFileListTaskSpecification(&m_lists.downloads, m_nam, m_config, this, 0.4));
    m_state = TASK_RUNNING;
    startSubtasks();
}

void MainTaskSpecification::subtasksDone()
{
    // The install commands, replacement, deletion and self-update steps are
    // not part of this build yet: a session that got this far has installed nothing.
    if (evaluateSubtasks() == TASK_FINISHED) {
        emit message(tr("This updater cannot install files yet"));
        setFailed();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}
