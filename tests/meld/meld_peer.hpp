// Objects of the Meld Studio stand-in: Qt's own WebChannel serves them over a
// QWebSocketServer, exactly as a Qt application like Meld publishes its API.
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QWebChannelAbstractTransport>
#include <QWebSocket>

// Writes clip files into the clip folder in growing chunks, as a recorder does.
class ClipWriter : public QObject {
    Q_OBJECT
  public:
    ClipWriter(QString folder, QByteArray source, int chunks, int chunk_ms,
               QObject* parent = nullptr);
    // Starts a new clip file now (empty at first); gives its path.
    QString start();

  private:
    void next_chunk(QFile* file, int written_chunks);

    QString folder_;
    QByteArray source_;
    int chunks_;
    int chunk_ms_;
    int counter_ = 0;
};

// The published object with the command method only (an older Meld).
class MeldBasic : public QObject {
    Q_OBJECT
  public:
    explicit MeldBasic(ClipWriter* writer, QObject* parent = nullptr)
        : QObject(parent), writer_(writer) {}

  public slots:
    QJsonObject sendCommand(const QString& command);

  protected:
    QJsonObject perform(const QString& method, const QString& command, const QJsonArray& args);

  private:
    ClipWriter* writer_;
};

// The published object with both command methods.
class MeldFull : public MeldBasic {
    Q_OBJECT
  public:
    using MeldBasic::MeldBasic;

  public slots:
    QJsonObject sendCommandWithArgs(const QString& command, const QJsonArray& args);
};

// One WebSocket client as a WebChannel transport.
class SocketTransport : public QWebChannelAbstractTransport {
    Q_OBJECT
  public:
    explicit SocketTransport(QWebSocket* socket);
    void sendMessage(const QJsonObject& message) override;

  private:
    QWebSocket* socket_;
};
