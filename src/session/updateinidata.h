#pragma once

#include <QString>

// The session state in the group "current" of the installation's update.ini:
// the target version, the working folder, the installation folder and the
// client type of an unfinished session.
class UpdateIniData
{
public:
    UpdateIniData() = delete;

    // Absolute path of update.ini beside the running updater's bundle.
    static QString iniPath();
    // Reads the stored session. False unless it is valid ("version" is a
    // number, "type" and "dir" are not empty, "dir" exists); only then are the
    // non-null out-parameters filled.
    static bool get(int* version, QString* type, QString* dir, QString* qm7dir);
    // The same from the session file at path (the copy that step one leaves
    // in its working folder for step two, say).
    static bool getIn(const QString& path, int* version, QString* type, QString* dir, QString* qm7dir);
    // Stores the session, keeping every other group and key. Refused (false)
    // when the updater does not run from a bundle of the expected layout.
    static bool modify(int version, const QString& dir, const QString& qm7dir, const QString& type);
    // Writes the live session into path + "/update.ini" for the updater of
    // step two, with the client type of step two.
    static bool modifyTempIni(const QString& path);
};
