// The operating-system version as the version tests of the stream expect it:
// the platform id, major and minor numbers, and the coarse version code.
#pragma once

#include "platform/registry.h"

namespace platform {

struct OsVersionInfo
{
    enum Platform { Win32s = 0, Windows9x = 1, WindowsNT = 2 };
    int platformId = WindowsNT;
    int major = 0;
    int minor = 0;
};

// Coarse version codes, ordered so that "at least Windows 8" is a comparison.
enum OsVersionCode {
    OsVersionUnknown = 0,
    OsVersionXP = 0x30,
    OsVersion2003 = 0x40,
    OsVersionVista = 0x80,
    OsVersion7 = 0x90,
    OsVersion8 = 0xa0,
    OsVersion8_1 = 0xb0,
    OsVersion10 = 0xc0,
};

class OsVersion
{
public:
    virtual ~OsVersion() = default;
    virtual OsVersionInfo version() = 0;
};

inline OsVersion &osVersion() { return Registry<OsVersion>::get(); }

// The coarse code of a version; versions outside the table are unknown (0).
int osVersionCode(const OsVersionInfo &info);

} // namespace platform
