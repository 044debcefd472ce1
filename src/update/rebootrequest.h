#pragma once

#include <QObject>

// Where an install command's request for a reboot goes: the window connects
// to the one instance, which lives on the UI thread, and the install jobs
// reach it through queued connections from their pool threads. Without a
// receiver a request goes nowhere.
class RebootRequest : public QObject
{
    Q_OBJECT
public:
    // Made on first use, which must be on the UI thread.
    static RebootRequest* instance();

signals:
    void rebootWithConfirmation();

private:
    RebootRequest() = default;
};
