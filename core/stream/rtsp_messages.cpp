/*
 * Turns request data into bytes for the control connection, and a reply's bytes back into a port
 * number. A body builder fills one stream dictionary and hands it to wrapStream, which serializes
 * it and frees the whole tree. The header carries the body's length, so the body has to be built
 * first. Nothing is kept between calls: the caller supplies the sequence number.
 */
#include "core/stream/rtsp_messages.h"

#include <plist/plist.h>

namespace rtsp {

QByteArray requestHeader(Verb verb, const QString &address, int cseq, int contentLength)
{
    QString text;
    switch (verb) {
    case Verb::Setup:
        text = QStringLiteral("SETUP rtsp://%1 RTSP/1.0\r\nCSeq: %2\r\nUser-Agent: Quoril (Quoril 1.0)\r\n"
                              "Content-Length: %3\r\n\r\n");
        break;
    case Verb::Options:
        text = QStringLiteral("OPTIONS rtsp://%1 RTSP/1.0\r\nCSeq: %2\r\nUser-Agent: Quoril (Quoril 1.0)\r\n"
                              "Content-Length: %3\r\n\r\n");
        break;
    case Verb::Teardown:
        text = QStringLiteral("TEARDOWN rtsp://%1 RTSP/1.0\r\nCSeq: %2\r\nUser-Agent: Quoril (Quoril 1.0)\r\n"
                              "Content-Length: %3\r\n\r\n");
        break;
    }
    return text.arg(address).arg(cseq).arg(contentLength).toLatin1();
}

namespace {

// The node gets its own copy of the bytes, so a temporary may be passed; the dictionary then owns
// the node.
void setData(plist_t dict, const char *key, const QByteArray &bytes)
{
    plist_dict_set_item(dict, key, plist_new_data(bytes.constData(), uint64_t(bytes.size())));
}

// { "streams": [ stream ] } as a binary property list; takes ownership of stream.
QByteArray wrapStream(plist_t stream)
{
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "streams", streams);
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    // Copies the library's buffer, which is why it can be freed straight after.
    QByteArray result(bin, int(length));
    plist_to_bin_free(bin);
    // Frees the nested array and stream as well, so callers must not free the stream they passed
    // in.
    plist_free(root);
    return result;
}

} // namespace

QByteArray videoBody(const QString &name, const QString &ip, const QString &mac, bool window8up)
{
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(110));
    plist_dict_set_item(stream, "windowStream", plist_new_bool(1));
    // When the flag is false the key is left out, not sent as false.
    if (window8up)
        plist_dict_set_item(stream, "window8upVersion", plist_new_bool(1));
    setData(stream, "machine_name", name.toUtf8());
    setData(stream, "machine_ip", ip.toLatin1());
    setData(stream, "machine_mac_address", mac.toLatin1());
    return wrapStream(stream);
}

QByteArray audioBody()
{
    plist_t stream = plist_new_dict();
    plist_dict_set_item(stream, "type", plist_new_uint(96));
    plist_dict_set_item(stream, "audioFormat", plist_new_uint(16777216));
    return wrapStream(stream);
}

int dataPortFromReply(const QByteArray &body)
{
    if (body.isEmpty() || body.size() > MaxReplyBody)
        return 0;
    plist_t root = nullptr;
    plist_from_bin(body.constData(), uint32_t(body.size()), &root);
    if (!root)
        return 0;
    int port = 0;
    // Nodes fetched below are borrowed from root and are not freed singly. Each type is checked
    // before use, and a mismatch leaves port at 0 and still reaches plist_free.
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t streams = plist_dict_get_item(root, "streams");
        if (streams && plist_get_node_type(streams) == PLIST_ARRAY && plist_array_get_size(streams) > 0) {
            plist_t first = plist_array_get_item(streams, 0);
            plist_t item = first && plist_get_node_type(first) == PLIST_DICT ? plist_dict_get_item(first, "dataPort")
                                                                               : nullptr;
            if (item && plist_get_node_type(item) == PLIST_UINT) {
                uint64_t value = 0;
                plist_get_uint_val(item, &value);
                // Compared at 64 bits before narrowing: 4294967297 gives 0 here, whereas casting
                // first would turn it into port 1.
                if (value >= 1 && value <= 65535)
                    port = int(value);
            }
        }
    }
    plist_free(root);
    return port;
}

} // namespace rtsp
