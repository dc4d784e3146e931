// A settable operating-system version, for the rows of the version tests.
#pragma once

#include "platform/osversion.h"

namespace platform {

class FakeOsVersion : public OsVersion
{
public:
    FakeOsVersion(int major = 6, int minor = 2, int platformId = OsVersionInfo::WindowsNT)
    {
        info.platformId = platformId;
        info.major = major;
        info.minor = minor;
    }
    OsVersionInfo version() override { return info; }

    OsVersionInfo info;
};

} // namespace platform
