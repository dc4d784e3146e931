// Texts a receiver or a LAN host sends about itself (its name above all) are kept
// at a length a person would give them, whatever arrives on the wire.
#pragma once

#include <QString>

namespace receivertext {

// A display name longer than this is not a name; what is kept of it is its start.
constexpr int kMaxNameLength = 128;

// The first max characters of text, without splitting a surrogate pair.
inline QString cut(const QString &text, int max = kMaxNameLength)
{
    if (text.size() <= max)
        return text;
    int end = max;
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end);
}

} // namespace receivertext
