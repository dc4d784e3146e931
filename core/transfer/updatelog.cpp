/*
 * Formats twice: the caller's arguments into a stack buffer, then time and text in one qDebug
 * call.
 */
#include "core/transfer/updatelog.h"

#include <QDateTime>
#include <QDebug>

#include <cstdarg>
#include <cstdio>

void update_log(const char *format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const QByteArray now =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
    // As an argument, a percent sign in the text is printed unchanged.
    qDebug("%s  %s", now.constData(), text);
}
