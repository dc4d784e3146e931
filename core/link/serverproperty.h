// What a Windows receiver says about itself, parsed from its property text
// ("key=value" pairs joined by '&').
#pragma once

#include <QString>

class ServerProperty
{
public:
    explicit ServerProperty(const QString &property);

    // Bit 14 of the decimal feature number: the receiver lets a stream in only after
    // its user allowed it.
    bool isModerator() const;

    QString serverName;
    QString serverFeature;
    QString systemOs;
    QString versionDescription;
    QString versionNumber;
    bool activated = false;
    int width = 0;
    int height = 0;
    bool broadcast = false;
};
