// One HTTP cookie: its attributes, the text of a "Set-Cookie" line, and the
// splitter the request parser uses for "Cookie" headers.
#pragma once

#include <QByteArray>
#include <QList>

class HttpCookie
{
public:
    HttpCookie();
    HttpCookie(const QByteArray &name, const QByteArray &value, int maxAge,
               const QByteArray &path = QByteArray(), const QByteArray &comment = QByteArray(),
               const QByteArray &domain = QByteArray(), bool secure = false);
    // Parses a cookie text such as "sid=42; Path=/; Secure".
    explicit HttpCookie(const QByteArray &source);

    // The value of a "Set-Cookie: " header line.
    QByteArray toSetCookieText() const;

    // The ';'-separated parts of a cookie text, trimmed; quoted text is kept whole.
    static QList<QByteArray> splitCookieText(const QByteArray &source);

    QByteArray name() const { return mName; }
    void setName(const QByteArray &name) { mName = name; }
    QByteArray value() const { return mValue; }
    void setValue(const QByteArray &value) { mValue = value; }
    QByteArray comment() const { return mComment; }
    void setComment(const QByteArray &comment) { mComment = comment; }
    QByteArray domain() const { return mDomain; }
    void setDomain(const QByteArray &domain) { mDomain = domain; }
    int maxAge() const { return mMaxAge; }
    void setMaxAge(int maxAge) { mMaxAge = maxAge; }
    QByteArray path() const { return mPath; }
    void setPath(const QByteArray &path) { mPath = path; }
    bool secure() const { return mSecure; }
    void setSecure(bool secure) { mSecure = secure; }
    int version() const { return mVersion; }

private:
    QByteArray mName;
    QByteArray mValue;
    QByteArray mComment;
    QByteArray mDomain;
    int mMaxAge = 0;
    QByteArray mPath;
    bool mSecure = false;
    int mVersion = 1;
};

// The version text of this HTTP server library.
const char *serverLibraryVersion();
