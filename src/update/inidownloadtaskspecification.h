#pragma once

#include <QString>
#include <QStringList>

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Brings the session's product ini into the working folder and proves it
// genuine: downloads the LZMA2-packed ini and unpacks it, downloads its
// signature file, and verifies the ini's RSA signature with the built-in key.
// Files already in the working folder are not fetched again; the check always
// runs. An ini that fails the check is removed with its signature and packed
// file, so that the next session fetches them anew.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager* nam, Configuration* cfg, QObject* parent,
                                 qreal weight);

    // "update_macosx.ini" in step one, "qm7_client_macosx.ini" in step two.
    static QString productIniName(int clientUpdate);
    // The files of that step's product ini in the working folder: the ini,
    // its signature and the packed ini.
    static QStringList localFileNames(int clientUpdate);

    // Largest product ini that is unpacked. The packed ini is unpacked before
    // its signature can be checked, so a small container that decodes to far
    // more must fail early instead of filling memory or disk.
    static constexpr quint64 kMaxProductIniSize = 16 * 1024 * 1024;

    QNetworkAccessManager* m_nam;
    Configuration* m_config;

public slots:
    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void onSigCheckDone(bool ok, CheckSignatureTaskSpecification* task);

private:
    void makeSubtasksAndStart();
    QString localPath(const QString& name) const;
};
