#pragma once
// Takes the place of the desktop's handler for one URL scheme while it lives, and keeps every
// URL the program asked the desktop to open: a test sees what would have opened, and nothing
// starts a viewer on the test machine.

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <vector>

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    explicit UrlCatcher(QString scheme) : m_scheme(std::move(scheme)) {
        QDesktopServices::setUrlHandler(m_scheme, this, "Open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(m_scheme); }

    std::vector<QUrl> urls;

public slots:
    void Open(const QUrl& url) { urls.push_back(url); }

private:
    QString m_scheme;
};
