// Where the log file and crash dumps live: $XDG_STATE_HOME/<application name>, by
// default ~/.local/state/<application name>. It is kept apart from the data folder,
// which the program's own HTTP server serves to receivers.
#pragma once

#include <QString>

namespace Logging {

QString stateFolderPath();
// The same for a name given before the application object exists.
QString stateFolderPath(const QString &applicationName);

} // namespace Logging
