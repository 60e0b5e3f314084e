#pragma once
// The application object. An exception that escapes an event handler is shown in an error
// box captioned with the application title and the program goes on.

#include <QApplication>

inline constexpr const char* ApplicationTitle = "NVX-310 MODEM FIRMWARE UPGRADER";

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows `message` in a modal error box captioned with the application title.
void ShowErrorBox(const QString& message);
