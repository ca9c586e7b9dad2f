/*
 * Runs a WebSocket server for a single connection on a free port of 127.0.0.1. The constructor
 * starts a thread that accepts one client, does the handshake, runs the script and then reads on
 * until the connection ends. Received texts and the message of an exception on that thread are
 * kept in Impl under its mutex. finish() joins the thread and returns the texts; the destructor
 * calls it too, and a repeated call just copies them again.
 */
#include "ws_test_server.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kestrune::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestServer::Impl {
    asio::io_context io;
    // Port 0 lets the system choose. Listening begins here, so a client can connect before the
    // thread reaches accept(). `io` must be declared first, since the acceptor uses it.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Set on the server thread and read by finish() on the test thread.
    std::atomic<bool> accepted{false};
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::string failure;
};

namespace {

class BeastServerSide final : public ServerSide {
  public:
    BeastServerSide(websocket::stream<tcp::socket>& ws, std::mutex& mutex,
                    std::vector<std::string>& received)
        : ws_(ws), mutex_(mutex), received_(received) {}

    void send(const std::string& text) override {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }

    // Any read error, a normal close included, gives nullopt, which is how script loops end.
    std::optional<std::string> receive() override {
        beast::flat_buffer buffer;
        beast::error_code error;
        ws_.read(buffer, error);
        if (error) {
            return std::nullopt;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        // Locked only after the blocking read, so failure() can be called while the server waits
        // for a message.
        std::lock_guard lock(mutex_);
        received_.push_back(text);
        return text;
    }

    void close(std::uint16_t code, const std::string& reason) override {
        // The client may already be gone, which must not make the script fail.
        beast::error_code ignored;
        ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  ignored);
    }

  private:
    websocket::stream<tcp::socket>& ws_;
    std::mutex& mutex_;
    std::vector<std::string>& received_;
};

} // namespace

int free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes on return, so the port is no longer being listened on by the time the
    // caller uses it.
    return acceptor.local_endpoint().port();
}

WsTestServer::WsTestServer(Script script) : WsTestServer(std::move(script), true) {}

std::unique_ptr<WsTestServer> WsTestServer::silent() {
    // The null script is not called, because the thread returns before that point when `handshake`
    // is false.
    return std::unique_ptr<WsTestServer>(new WsTestServer(nullptr, false));
}

WsTestServer::WsTestServer(Script script, bool handshake) : impl_(std::make_unique<Impl>()) {
    port_ = impl_->acceptor.local_endpoint().port();
    // The thread uses `this`, so the object must stay where it is until finish() has joined it.
    thread_ = std::thread([this, script = std::move(script), handshake] {
        try {
            tcp::socket socket(impl_->io);
            impl_->acceptor.accept(socket);
            // Set before the handshake, so finish() does not knock when a client came but the
            // handshake failed.
            impl_->accepted = true;
            if (!handshake) {
                // Hold the connection open without a word until the client gives up.
                char byte = 0;
                beast::error_code ignored;
                while (!ignored) {
                    socket.read_some(asio::buffer(&byte, 1), ignored);
                }
                return;
            }
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.accept();
            BeastServerSide side(ws, impl_->mutex, impl_->received);
            script(side);
            // Drain until the client closes, so its close handshake completes.
            while (side.receive()) {
            }
        } catch (const std::exception& error) {
            // An exception that left the thread function would end the whole program, so its text
            // is kept for failure().
            std::lock_guard lock(impl_->mutex);
            impl_->failure = error.what();
        }
    });
}

WsTestServer::~WsTestServer() {
    (void)finish();
}

std::vector<std::string> WsTestServer::finish() {
    if (thread_.joinable()) {
        if (!impl_->accepted) {
            // Nobody came (the test failed early): knock once so accept() returns.
            beast::error_code ignored;
            asio::io_context io;
            tcp::socket knock(io);
            knock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(port_)),
                          ignored);
            // Closing at once makes the waiting handshake or read fail, which lets the thread run
            // out.
            knock.close(ignored);
        }
        thread_.join();
    }
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::string WsTestServer::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failure;
}

} // namespace kestrune::testing
