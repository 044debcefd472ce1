#pragma once

// An installation folder and a session working folder in a temporary folder,
// with the configuration that points at them, and the product ini of a
// release written by the test: what the list builder, the install commands,
// the deletions and the file replacement work on.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "configuration.h"

class TaskSpecification;

namespace testsupport {

QString sha512Hex(const QByteArray& data);

class ReleaseFixture
{
public:
    explicit ReleaseFixture(int clientUpdate = 1);

    bool isValid() const { return m_dir.isValid(); }
    QString root() const { return m_dir.path(); }
    QString installDir() const { return root() + "/install"; }
    QString workDir() const { return root() + "/work"; }
    QString outsideDir() const { return root() + "/outside"; }
    QString installed(const QString& rel) const { return installDir() + "/" + rel; }
    QString work(const QString& rel) const { return workDir() + "/" + rel; }

    // Writes a file (parents created) and sets its permission bits.
    static bool put(const QString& path, const QByteArray& data, int mode = 0644);

    // The product ini of this step in the working folder, from ini text.
    QString productIniPath() const;
    bool writeProductIni(const QString& text) const;
    // Signs the product ini with the demo key, the way the server does.
    bool signProductIni() const;

    Configuration config;

private:
    QTemporaryDir m_dir;
};

// Runs a task to its end from the event loop; returns its end state and adds
// its message lines to *lines.
int runTask(TaskSpecification* task, QStringList* lines = nullptr);

} // namespace testsupport
