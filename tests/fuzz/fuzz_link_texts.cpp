// Texts the receiver sends on its text ports: a property text, pushed control
// lines (download offers must name a host), the permission link's answers and
// the keep-alive answers.
#include "core/link/desktop_auth_thread.h"
#include "core/link/desktop_connect_manager.h"
#include "core/link/linkio.h"
#include "core/link/serverproperty.h"
#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QUrl>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(fuzz::quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static desktop_connect_manager control(QStringLiteral("127.0.0.1"));
    // The lines are handled as on a link the receiver has closed: an offer made of
    // them must still name a host, or the user would be asked about nothing.
    static const QMetaObject::Connection offers = QObject::connect(
        &control, &desktop_connect_manager::report_download_file, &control,
        [](const QString &url) {
            if (QUrl(url).host().isEmpty())
                abort();
        },
        Qt::DirectConnection);
    static desktop_auth_thread permission(QStringLiteral("127.0.0.1"));
    static QTcpSocket unconnected;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString text = QString::fromUtf8(linkio::untilZero(bytes));

    ServerProperty property(text);
    (void)property.isModerator();
    for (const QString &line : text.split(QStringLiteral("\r\n")))
        control.handlePushedLine(&unconnected, line);
    permission.handleAnswer(bytes);
    (void)linkio::decodeAnswer(bytes);
    return 0;
}
