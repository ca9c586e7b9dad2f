// Stands in for the desktop's handler of "file" URLs while it lives, so a
// test sees exactly what the dock asked the desktop to open.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace kestrune::testing {

class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    UrlRecorder() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    UrlRecorder(const UrlRecorder&) = delete;
    UrlRecorder& operator=(const UrlRecorder&) = delete;

    QList<QUrl> opened;

  public slots:
    void open(const QUrl& url) { opened << url; }
};

} // namespace kestrune::testing
