#pragma once

#include <QList>

#include "deleteentry.h"
#include "downloadentry.h"
#include "installcommand.h"
#include "replaceentry.h"

// The five work lists of one update session, built from the product ini.
class DownloadReplaceList
{
public:
    DownloadReplaceList() = default;

    void clear();

    QList<DownloadEntry> downloads;
    QList<ReplaceEntry> replaces;
    QList<DeleteEntry> deletes;
    QList<InstallCommand> preInstall;
    QList<InstallCommand> postInstall;
};
