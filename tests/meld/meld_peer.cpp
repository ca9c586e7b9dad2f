// meld-peer: a Meld Studio stand-in for the tests.
//
//   meld-peer --clips-dir DIR --source FILE [--port 0] [--chunks 4] [--chunk-ms 400]
//             [--object-name meld] [--no-args-method]
//
// Prints "listening on ws://127.0.0.1:PORT" once it listens, then one JSON line
// per call ({"call", "command", "args"}) and per finished clip ({"wrote"}).
// The command "meld.recordClip" writes a copy of FILE into DIR in growing
// chunks; a line "clip" on standard input does the same unasked, as Meld's own
// clip hotkey would.
#include "meld_peer.hpp"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QWebChannel>
#include <QWebSocketServer>
#include <cstdio>
#include <unistd.h>

namespace {

// Compact JSON escapes newlines inside strings, so each record is exactly one line. Without the
// flush, output to a pipe would sit in the stdio buffer while a test waits for it.
void print_line(const QJsonObject& line) {
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

ClipWriter::ClipWriter(QString folder, QByteArray source, int chunks, int chunk_ms, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), source_(std::move(source)),
      chunks_(chunks < 1 ? 1 : chunks), chunk_ms_(chunk_ms) {}

// Returns while the file is still empty; the event loop writes the first chunk chunk_ms_ later.
// counter_ keeps the names of two clips started within the same second apart.
QString ClipWriter::start() {
    const QString name = QStringLiteral("Meld Clip %1 %2.mp4")
                             .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss"))
                             .arg(++counter_);
    // The writer is the file's parent, so a clip still unfinished at exit is freed with it.
    auto* file = new QFile(QDir(folder_).filePath(name), this);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qFatal("cannot create %s", qPrintable(file->fileName()));
    }
    file->flush();
    QTimer::singleShot(chunk_ms_, this, [this, file] { next_chunk(file, 0); });
    return file->fileName();
}

void ClipWriter::next_chunk(QFile* file, int written_chunks) {
    const qsizetype size = source_.size();
    // Multiplying before dividing spreads the remainder and makes the last chunk end exactly at
    // `size`: 10 bytes in 4 chunks end at 2, 5, 7 and 10.
    const qsizetype from = size * written_chunks / chunks_;
    const qsizetype to = size * (written_chunks + 1) / chunks_;
    file->write(source_.constData() + from, to - from);
    file->flush();
    // Each step schedules the next and carries its own file and count, so several clips can grow
    // at the same time.
    if (written_chunks + 1 < chunks_) {
        QTimer::singleShot(chunk_ms_, this,
                           [this, file, written_chunks] { next_chunk(file, written_chunks + 1); });
        return;
    }
    // Closed before it is announced, so whoever reads the "wrote" line finds the complete file.
    file->close();
    print_line(QJsonObject{{"wrote", file->fileName()}});
    file->deleteLater();
}

// The same object is printed and returned; the WebChannel sends the return value to the caller as
// the response data, so a test can compare both. Commands other than "meld.recordClip" are just
// recorded.
QJsonObject MeldBasic::perform(const QString& method, const QString& command,
                               const QJsonArray& args) {
    const QJsonObject call{{"call", method}, {"command", command}, {"args", args}};
    print_line(call);
    if (command == QLatin1String("meld.recordClip")) {
        writer_->start();
    }
    return call;
}

QJsonObject MeldBasic::sendCommand(const QString& command) {
    return perform(QStringLiteral("sendCommand"), command, QJsonArray());
}

QJsonObject MeldFull::sendCommandWithArgs(const QString& command, const QJsonArray& args) {
    return perform(QStringLiteral("sendCommandWithArgs"), command, args);
}

// The socket is the transport's parent, so the deleteLater on disconnect frees both.
SocketTransport::SocketTransport(QWebSocket* socket)
    : QWebChannelAbstractTransport(socket), socket_(socket) {
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        // Text that is not a JSON object is dropped without an answer.
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            emit messageReceived(document.object(), this);
        }
    });
    connect(socket_, &QWebSocket::disconnected, socket_, &QObject::deleteLater);
}

void SocketTransport::sendMessage(const QJsonObject& message) {
    socket_->sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption clips_dir("clips-dir", "clip folder", "dir");
    const QCommandLineOption source("source", "the video every clip copies", "file");
    const QCommandLineOption port("port", "port (0: any free one)", "port", "0");
    const QCommandLineOption chunks("chunks", "chunks per clip", "n", "4");
    const QCommandLineOption chunk_ms("chunk-ms", "pause between chunks", "ms", "400");
    const QCommandLineOption object_name("object-name", "name of the published object", "name",
                                         "meld");
    const QCommandLineOption no_args("no-args-method", "publish sendCommand only");
    parser.addOptions({clips_dir, source, port, chunks, chunk_ms, object_name, no_args});
    parser.process(app);

    QFile source_file(parser.value(source));
    if (!source_file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read --source %s", qPrintable(parser.value(source)));
    }
    ClipWriter writer(parser.value(clips_dir), source_file.readAll(), parser.value(chunks).toInt(),
                      parser.value(chunk_ms).toInt());

    // The class decides which methods clients see: MeldFull inherits sendCommand and adds
    // sendCommandWithArgs. `writer` is declared earlier and so outlives the object that points to
    // it.
    std::unique_ptr<MeldBasic> meld;
    if (parser.isSet(no_args)) {
        meld = std::make_unique<MeldBasic>(&writer);
    } else {
        meld = std::make_unique<MeldFull>(&writer);
    }
    QWebChannel channel;
    // The channel does not own the object; `meld` stands before `channel` so that it is destroyed
    // after it.
    channel.registerObject(parser.value(object_name), meld.get());

    QWebSocketServer server(QStringLiteral("meld-peer"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port; serverPort() gives the real one for the line
    // printed below.
    if (!server.listen(QHostAddress::LocalHost,
                       static_cast<quint16>(parser.value(port).toUInt()))) {
        qFatal("cannot listen: %s", qPrintable(server.errorString()));
    }
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&server, &channel] {
        // Takes every connection waiting at this moment; the call returns null when none is left.
        while (QWebSocket* socket = server.nextPendingConnection()) {
            channel.connectTo(new SocketTransport(socket));
        }
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&writer, &input] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // A closed standard input stays readable forever, so the notifier would fire without pause
        // if left enabled. The server itself keeps running.
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        // Looks for the word anywhere in what was read, so the newline after it does not matter.
        if (QByteArray(buffer, static_cast<qsizetype>(got)).contains("clip")) {
            writer.start();
        }
    });

    // Printed after listen() has succeeded, so a parent that waits for this line can connect at
    // once.
    std::printf("listening on ws://127.0.0.1:%u\n", static_cast<unsigned>(server.serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
