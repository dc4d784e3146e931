// One HTTP message read from a socket, step by step as its bytes arrive: the
// first line, headers, body, parameters, uploaded files and cookies. The stream
// control reads RTSP replies with it too; their status line has the same three
// parts as a request line.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QTemporaryFile>

#include <memory>

class QIODevice;
class QSettings;
class QTcpSocket;

class HttpRequest
{
public:
    enum RequestStatus {
        waitForRequest = 0,
        waitForHeader = 1,
        waitForBody = 2,
        complete = 3,
        abort = 4
    };

    // The settings are not read: the limits are fixed.
    explicit HttpRequest(QSettings *settings);
    virtual ~HttpRequest();

    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;

    // Why a message was given up: too large, or not well formed (a bare CR).
    enum AbortReason { notAborted = 0, tooLarge = 1, badRequest = 2 };

    // One parser step on the bytes the socket has; call again while bytes
    // remain and the state is neither complete nor abort.
    void readFromSocket(QTcpSocket *socket);
    // The same step on any sequential device (the socket's bytes in tests and fuzzing).
    void readFromDevice(QIODevice *device);

    RequestStatus getStatus() const { return status; }
    AbortReason getAbortReason() const { return abortReason; }
    QByteArray getMethod() const { return method; }
    QByteArray getPath() const;
    QByteArray getVersion() const { return version; }

    // Header names match without regard to case; the latest value wins.
    QByteArray getHeader(const QByteArray &name) const;
    QList<QByteArray> getHeaderValues(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getAllHeaders() const { return headers; }

    QByteArray getParameter(const QByteArray &name) const;
    QList<QByteArray> getParameterValues(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getAllParameters() const { return parameters; }

    QByteArray getBody() const { return body; }
    QByteArray getCookie(const QByteArray &name) const;

    // The file of a multipart file field, owned by the request, open and at
    // its start; null when there is none.
    QTemporaryFile *getUploadedFile(const QByteArray &fieldName) const;

    static QByteArray urlDecode(const QByteArray &source);

    static const int maxSize = 16000;
    static const int maxMultiPartSize = 1000000;
    // Each part of a multipart body costs a buffer, each file part an open file.
    static constexpr int maxMultiParts = 64;
    static constexpr int maxUploadedFiles = 16;

private:
    bool readLine(QIODevice *socket, QByteArray *line);
    void readRequest(QIODevice *socket);
    void readHeader(QIODevice *socket);
    void readBody(QIODevice *socket);
    void giveUp(AbortReason reason);
    void endOfHead();
    void addHeader(const QByteArray &name, const QByteArray &value);
    void decodeRequestParams();
    void extractCookies();
    bool parseMultiPartFile();
    static QByteArray readFileLine(QIODevice &file, QByteArray &buffer);

    QMultiMap<QByteArray, QByteArray> headers;
    // Lower-cased name -> values, newest first: the case-blind view of headers.
    QMap<QByteArray, QList<QByteArray>> foldedHeaders;
    QMultiMap<QByteArray, QByteArray> parameters;
    QMap<QByteArray, QTemporaryFile *> uploadedFiles;
    QMap<QByteArray, QByteArray> cookies;
    QByteArray body;
    QByteArray method;
    QByteArray path;
    QByteArray version;
    RequestStatus status = waitForRequest;
    AbortReason abortReason = notAborted;
    int currentSize = 0;
    int expectedBodySize = 0;
    QByteArray currentHeader;
    QByteArray boundary;
    // A multipart body on its way to the disk; made for the first such body
    // only, since making one looks up the temporary folder on the disk.
    std::unique_ptr<QTemporaryFile> tempFile;
    QTemporaryFile &bodyFile();
    QByteArray lineBuffer;
};
