// Stands in for the desktop's handler of one kind of URL ("file" unless
// told) while it lives, so a test sees exactly what the dock asked the
// desktop to open.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <utility>

namespace kestrune::testing {

class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    explicit UrlRecorder(QString handled = QStringLiteral("file")) : scheme(std::move(handled)) {
        QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~UrlRecorder() override { QDesktopServices::unsetUrlHandler(scheme); }
    UrlRecorder(const UrlRecorder&) = delete;
    UrlRecorder& operator=(const UrlRecorder&) = delete;

    QList<QUrl> opened;

  public slots:
    void open(const QUrl& url) { opened << url; }

  private:
    QString scheme;
};

} // namespace kestrune::testing
