#include "Application.h"

#include <exception>

#include <QMessageBox>
#include <QMetaObject>

#include "Log.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    errorReport = [](const QString &text) {
        QMessageBox box(QMessageBox::Critical, Title(), text, QMessageBox::Ok);
        box.exec();
    };
}

QString TApplication::Title()
{
    return QCoreApplication::applicationName();
}

void TApplication::SetTitle(const QString &title)
{
    QCoreApplication::setApplicationName(title);
}

void TApplication::ReportError(const QString &text)
{
    // Into the log as well, where it outlives the box; not before the logger
    // exists or after it has gone, since a logger made here would have no file.
    if (CSingleton<CLog>::HasInstance())
        CSingleton<CLog>::Instance()->Log("%s", text.toLocal8Bit().constData());
    errorReport(text);
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    QString text;
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        text = QString::fromLocal8Bit(error.what());
    } catch (...) {
        // Anything else thrown is reported with an empty text.
    }
    // Shown from the event loop, not from inside the failed delivery, so the
    // box never runs while Qt is still unwinding its own dispatch.
    QMetaObject::invokeMethod(this, [this, text] { ReportError(text); }, Qt::QueuedConnection);
    return false;
}
