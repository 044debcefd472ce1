/*
 * Empties all five lists together, so no earlier entry remains.
 */
#include "downloadreplacelist.h"

void DownloadReplaceList::clear()
{
    downloads.clear();
    replaces.clear();
    deletes.clear();
    preInstall.clear();
    postInstall.clear();
}
