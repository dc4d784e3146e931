// The stream control's replies: a status line, headers and a property-list
// body, read in random splits, then the sound port taken from the body.
#include "core/stream/rtsp_messages.h"
#include "fuzzsupport.h"
#include "web/http/httprequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(fuzz::quiet);
    fuzz::Bytes in(data, size);
    const int pieceSize = 1 + in.byte() % 32;
    const bool rawBody = in.byte() & 1;
    const QByteArray bytes = in.rest();
    if (rawBody) {
        // The body on its own, as the property-list reader sees it.
        (void)rtsp::dataPortFromReply(bytes);
        return 0;
    }
    HttpRequest reply(nullptr);
    fuzz::PieceDevice device;
    for (int pos = 0; pos < bytes.size(); pos += pieceSize) {
        device.feed(bytes.mid(pos, pieceSize));
        while (device.bytesAvailable() > 0 && reply.getStatus() != HttpRequest::complete
               && reply.getStatus() != HttpRequest::abort)
            reply.readFromDevice(&device);
    }
    if (reply.getStatus() == HttpRequest::complete)
        (void)rtsp::dataPortFromReply(reply.getBody());
    return 0;
}
