// The receiver sends keys as X11 keysyms; this table turns the keys that are
// not plain characters into virtual keys, with the extended flag where the
// key sits in the navigation block or on the right-hand side.
#pragma once

#include <QtGlobal>

struct KeysymRow
{
    quint32 keysym;
    quint8 virtualKey;
    quint8 extended;
};

constexpr int kKeysymRows = 88;
extern const KeysymRow kKeysymTable[kKeysymRows];
