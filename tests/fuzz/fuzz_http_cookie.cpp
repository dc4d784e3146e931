// The cookie parser: a "Set-Cookie" text and the "Cookie" header splitter.
#include "fuzzsupport.h"
#include "web/http/httpcookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qInstallMessageHandler(fuzz::quiet);
    const QByteArray text(reinterpret_cast<const char *>(data), int(size));
    HttpCookie cookie(text);
    (void)cookie.toSetCookieText();
    (void)HttpCookie::splitCookieText(text);
    return 0;
}
