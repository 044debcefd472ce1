#pragma once

#include <QString>

// One file to fetch from the update server into the session's working folder,
// as the product ini lists it.
struct DownloadEntry
{
    QString section; // product-ini group; the file's folder on the server
    QString name;    // relative path under the section and under the working folder
    QString hash;    // expected SHA-512 digest, hexadecimal
    quint64 size = 0; // size in bytes as listed; 0 when the text is no number
};
