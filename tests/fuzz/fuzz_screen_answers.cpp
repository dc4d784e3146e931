// A run of the receiver's screen answers, as the fetcher reads them: datagrams
// of any length and content (each behind a 2-byte length), fed one by one to
// the reassembly, whose output must stay within what was fed and its cap.
#include "core/preview/imageloader.h"
#include "fuzzsupport.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(fuzz::quiet);
    fuzz::Bytes in(data, size);
    ImageReassembly reassembly;
    qint64 fed = 0;
    while (!in.empty()) {
        const int length = (in.byte() << 8) | in.byte();
        const QByteArray datagram = in.take(size_t(length));
        fed += datagram.size();
        if (std::optional<QByteArray> image = reassembly.feed(datagram)) {
            if (image->size() > fed || image->size() > ImageReassembly::kMaxFrameBytes)
                std::abort();
        }
    }
    return 0;
}
