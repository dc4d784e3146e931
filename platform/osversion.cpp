#include "platform/osversion.h"

namespace platform {

int osVersionCode(const OsVersionInfo &info)
{
    if (info.platformId != OsVersionInfo::WindowsNT)
        return OsVersionUnknown;
    struct Row { int major, minor, code; };
    static const Row rows[] = {
        {5, 1, OsVersionXP},     {5, 2, OsVersion2003}, {6, 0, OsVersionVista}, {6, 1, OsVersion7},
        {6, 2, OsVersion8},      {6, 3, OsVersion8_1},  {10, 0, OsVersion10},
    };
    for (const Row &row : rows) {
        if (row.major == info.major && row.minor == info.minor)
            return row.code;
    }
    // A later release than the table knows still counts as at least the newest row.
    if (info.major > 10)
        return OsVersion10;
    return OsVersionUnknown;
}

} // namespace platform
