#pragma once

#include <QList>

#include "composedtaskspecification.h"
#include "deleteentry.h"

class Configuration;

// Removes the installed paths of the delete list, one at a time and best
// effort: a path that cannot be removed stays and never fails the update.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileDeleteListTaskSpecification(QList<DeleteEntry>* list, Configuration* cfg, QObject* parent,
                                    qreal weight);

    QList<DeleteEntry>* m_list; // the main task's list; not owned
    Configuration* m_config;

public slots:
    void execute() override;
    void reset() override;

private:
    void makeSubtasksAndStart();
};
