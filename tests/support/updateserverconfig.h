#pragma once

#include <QString>

class Configuration;

namespace testsupport {

// Makes baseUrl (ending in "/") the update base URL that downloads use, the
// way an installation does it: through the "alpha" key of the "Channel" group
// of an update.ini in the configuration folder. The folder is made and removed
// again here, and QM7_CONFIG_DIR is restored.
void useUpdateServer(Configuration* cfg, const QString& baseUrl);

} // namespace testsupport
