// A discovery reply datagram from any sender, IPv4 or IPv6.
#include "core/discovery/desktop_mdns.h"
#include "fuzzsupport.h"

#include <QHostAddress>

// Takes the sender's form from the first byte modulo 3: 10.0.0.x with x from the next byte, an
// IPv4-mapped IPv6 address or a link-local one; what remains is the datagram to parse.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(fuzz::quiet);
    fuzz::Bytes in(data, size);
    const uint8_t kind = in.byte();
    QHostAddress sender;
    if (kind % 3 == 0)
        sender = QHostAddress(quint32(0x0A000000u | in.byte()));
    else if (kind % 3 == 1)
        sender = QHostAddress(QStringLiteral("::ffff:10.0.0.7"));
    else
        sender = QHostAddress(QStringLiteral("fe80::1"));
    (void)desktop_mdns::parseReply(in.rest(), sender);
    return 0;
}
