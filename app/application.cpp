#include "app/application.h"

#include <QMessageBox>
#include <exception>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Not setApplicationDisplayName: Qt would append it to every window caption.
    setApplicationName(ApplicationTitle);
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowErrorBox(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowErrorBox("Unknown exception");
    }
    return false;
}

void ShowErrorBox(const QString& message) {
    QMessageBox::critical(QApplication::activeWindow(), ApplicationTitle, message);
}
