#include "platform/osversion.h"

namespace {

// The desktop here offers everything a current release does (screen duplication
// included), so it answers as one, and every caller decides the same way.
class LinuxOsVersion : public platform::OsVersion
{
public:
    platform::OsVersionInfo version() override
    {
        platform::OsVersionInfo info;
        info.platformId = platform::OsVersionInfo::WindowsNT;
        info.major = 6;
        info.minor = 2;
        return info;
    }
};

} // namespace

PLATFORM_DEFAULT_BACKEND(platform::OsVersion, LinuxOsVersion)
