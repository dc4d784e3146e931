// The HTTP request parser, fed in the random splits that TCP could make: the
// first byte of the input sets the piece sizes. The result must not depend on
// them: the same bytes in one piece must parse the same.
#include "fuzzsupport.h"
#include "web/http/httprequest.h"

#include <cstdlib>

namespace {

QByteArray summary(const HttpRequest &r)
{
    QByteArray s = QByteArray::number(r.getStatus()) + ' ' + QByteArray::number(r.getAbortReason()) + ' '
                   + r.getMethod() + ' ' + r.getPath() + ' ' + r.getVersion() + ' ' + r.getBody();
    const auto headers = r.getAllHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        s += '\n' + it.key() + '=' + it.value();
    const auto params = r.getAllParameters();
    for (auto it = params.begin(); it != params.end(); ++it)
        s += '\n' + it.key() + '=' + it.value();
    return s;
}

QByteArray parse(const QByteArray &message, int pieceSize)
{
    HttpRequest r(nullptr);
    fuzz::PieceDevice device;
    for (int pos = 0; pos < message.size(); pos += pieceSize) {
        device.feed(message.mid(pos, pieceSize));
        while (device.bytesAvailable() > 0 && r.getStatus() != HttpRequest::complete
               && r.getStatus() != HttpRequest::abort)
            r.readFromDevice(&device);
    }
    (void)HttpRequest::urlDecode(message.left(256));
    return summary(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(fuzz::quiet);
    fuzz::Bytes in(data, size);
    const int pieceSize = 1 + in.byte() % 64;
    const QByteArray message = in.rest();
    if (message.isEmpty())
        return 0;
    if (parse(message, pieceSize) != parse(message, message.size()))
        std::abort(); // where TCP cut the bytes changed the result
    return 0;
}
