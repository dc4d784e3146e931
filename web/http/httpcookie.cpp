/*
 * Converts a cookie between its fields and header text. Parsing splits the text at semicolons,
 * files the known attribute names into their fields and takes the first other part as the cookie's
 * own name and value. Writing joins the fields back into Set-Cookie text, leaving out empty
 * attributes.
 */
#include "web/http/httpcookie.h"

#include <QtGlobal>

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray &name, const QByteArray &value, int maxAge,
                       const QByteArray &path, const QByteArray &comment,
                       const QByteArray &domain, bool secure)
    : mName(name), mValue(value), mComment(comment), mDomain(domain), mMaxAge(maxAge),
      mPath(path), mSecure(secure)
{
}

HttpCookie::HttpCookie(const QByteArray &source)
{
    const QList<QByteArray> parts = splitCookieText(source);
    for (const QByteArray &part : parts) {
        QByteArray name;
        QByteArray value;
        const int eq = part.indexOf('=');
        // A part without an equals sign, such as Secure, or one that starts with it, is taken
        // whole as a name with an empty value.
        if (eq > 0) {
            name = part.left(eq).trimmed();
            value = part.mid(eq + 1).trimmed();
        } else {
            name = part.trimmed();
        }

        if (name == "Comment") {
            mComment = value;
        } else if (name == "Domain") {
            mDomain = value;
        } else if (name == "Max-Age") {
            mMaxAge = value.toInt();
        } else if (name == "Path") {
            mPath = value;
        } else if (name == "Secure") {
            mSecure = true;
        } else if (name == "Version") {
            mVersion = value.toInt();
        } else if (mName.isEmpty()) {
            // Attributes may stand before this pair; once a name is set, further unknown parts are
            // logged and dropped.
            mName = name;
            mValue = value;
        } else {
            qWarning("HttpCookie: Ignoring unknown %s=%s", name.constData(), value.constData());
        }
    }
}

QByteArray HttpCookie::toSetCookieText() const
{
    QByteArray text;
    text.reserve(64);
    text.append(mName).append('=').append(mValue);
    if (!mComment.isEmpty())
        text.append("; Comment=").append(mComment);
    if (!mDomain.isEmpty())
        text.append("; Domain=").append(mDomain);
    // With 0 no Max-Age is sent; negative values are written as they are.
    if (mMaxAge != 0)
        text.append("; Max-Age=").append(QByteArray::number(mMaxAge));
    if (!mPath.isEmpty())
        text.append("; Path=").append(mPath);
    if (mSecure)
        text.append("; Secure");
    text.append("; Version=").append(QByteArray::number(mVersion));
    return text;
}

QList<QByteArray> HttpCookie::splitCookieText(const QByteArray &source)
{
    QList<QByteArray> parts;
    QByteArray buffer;
    bool inQuotes = false;
    for (const char c : source) {
        if (c == '"') {
            // Quotes are dropped, and a semicolon between them is kept: a="x;y"; Path=/ gives
            // a=x;y and Path=/.
            inQuotes = !inQuotes;
        } else if (c == ';' && !inQuotes) {
            const QByteArray part = buffer.trimmed();
            if (!part.isEmpty())
                parts.append(part);
            buffer.clear();
        } else {
            buffer.append(c);
        }
    }
    // The last part has no semicolon to end it, so it is added here.
    const QByteArray part = buffer.trimmed();
    if (!part.isEmpty())
        parts.append(part);
    return parts;
}

const char *serverLibraryVersion()
{
    return "1.6.1";
}
