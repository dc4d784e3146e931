// Which downloaded files the desktop's opener may be handed. A file that came
// from another machine is opened only when opening it cannot run it: programs,
// scripts, launchers and anything marked executable get their folder opened instead.
#pragma once

#include <QString>

bool isDataFile(const QString &path);
