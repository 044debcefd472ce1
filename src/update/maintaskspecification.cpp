#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "prepostinstalllisttaskspecification.h"
#include "updateselfunziptaskspecification.h"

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
    m_replaceList = nullptr;
    m_finishing = false;
    m_lists.clear();
    TaskSpecification::reset();
}

void MainTaskSpecification::cancel()
{
    if (m_state == TASK_RUNNING && m_replaceList && m_replaceList->m_state == TASK_FINISHED) {
        // Taking the new files back now would cost as much as finishing, and
        // stopping here would leave the dropped files and the post-install
        // work undone.
        if (!m_finishing) {
            m_finishing = true;
            emit message(tr("The new files are in place; the update is being finished"));
        }
        return;
    }
    ComposedTaskSpecification::cancel();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Built at once while the lists are still empty: the children after the
    // list builder keep the address of their list and read it when they
    // start. Together they weigh 1.15 (step one) or 1.2 (step two), so the
    // reported progress passes the root's weight just before the end.
    addSubtask(new IniDownloadTaskSpecification(m_nam, m_config, this, 0.1));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_config, &m_lists, this, 0.05));
    addSubtask(new DownloadFileListTaskSpecification(&m_lists.downloads, m_nam, m_config, this, 0.4));
    addSubtask(new PrePostInstallListTaskSpecification(&m_lists.preInstall, m_config, this, 0.1));
    if (m_config->m_clientUpdate == 1) {
        m_replaceList = new FileReplaceListTaskSpecification(&m_lists.replaces, &m_lists.deletes, m_config, this, 0.4);
        addSubtask(m_replaceList);
        addSubtask(new FileDeleteListTaskSpecification(&m_lists.deletes, m_config, this, 0.05));
    } else {
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_lists.replaces, m_config, this, 0.4));
    }
    addSubtask(new PrePostInstallListTaskSpecification(&m_lists.postInstall, m_config, this, 0.1));
    m_state = TASK_RUNNING;
    startSubtasks();
}
