// The version an executable carries: major.minor.build.revision in decimal.
// Our executables carry it in an ELF note written by the build
// (cmake/Telvano.cmake); any other file gives an empty text.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

QString fileVersion(const QString &path);
// The same for a file's bytes already in memory (a resource, say).
QString fileVersionOf(const QByteArray &contents);

} // namespace platform
