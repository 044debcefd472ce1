#pragma once

#include "composedtaskspecification.h"

// A composed task for tests: the test adds the subtasks before execute (a real
// composed task builds them inside its execute); execute starts them.
class FakeComposedTask : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FakeComposedTask(int maxParallel, QObject* parent, qreal weight = 1.0);

    void add(TaskSpecification* subtask) { addSubtask(subtask); }
    int evaluate() const { return evaluateSubtasks(); }

    int executeCount = 0;
    int subtasksDoneCount = 0;

    void execute() override;
    void subtasksDone() override;
};
