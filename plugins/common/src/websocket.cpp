/*
 * Offers a blocking WebSocket client built on Beast's asynchronous operations, which is what gives
 * each step a deadline. Every operation is started with a handler that stores its result in local
 * variables, then run() drives the private io_context until that handler is done. Opening goes
 * through lookup, TCP connect and handshake under one deadline; after that, sends and receives set
 * their own. Failures close the socket and become TimeoutError or TransportError, and `open_`
 * keeps later calls off a dead connection.
 */
#include "kestrune/websocket.hpp"

#include "kestrune/errors.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

namespace kestrune {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// OBS answers with a scene list or a stats record at most; this only stops a
// broken peer from making us buffer without bound.
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
constexpr auto close_timeout = std::chrono::seconds(1);

struct WsUrl {
    std::string host;
    std::string port;
    std::string target;
};

WsUrl parse_url(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) {
        throw std::invalid_argument("only ws:// URLs are supported: " + url);
    }
    const std::string rest = url.substr(scheme.size());
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    WsUrl out;
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("bad host in URL: " + url);
        }
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            out.port = authority.substr(close + 2);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            out.port = authority.substr(colon + 1);
        }
    }
    if (out.port.empty()) {
        out.port = "80";
    }
    if (out.host.empty()) {
        throw std::invalid_argument("no host in URL: " + url);
    }
    return out;
}

std::string millis(std::chrono::milliseconds timeout) {
    return std::to_string(timeout.count()) + " ms";
}

class BeastWebSocket final : public WebSocket {
  public:
    explicit BeastWebSocket(std::string url) : url_(std::move(url)), ws_(io_) {}

    ~BeastWebSocket() override { close(); }

    void open(std::chrono::milliseconds timeout) {
        const WsUrl parts = parse_url(url_);
        // One deadline for lookup, connect and handshake together, so the three cannot add up to
        // three timeouts.
        const Clock::time_point deadline = Clock::now() + timeout;
        send_timeout_ = timeout;

        tcp::resolver resolver(io_);
        // The stream's own expiry covers only the stream's operations, so the lookup needs a timer
        // of its own.
        asio::steady_timer resolve_timer(io_, deadline);
        tcp::resolver::results_type endpoints;
        beast::error_code resolve_error;
        bool resolve_timed_out = false;
        resolver.async_resolve(parts.host, parts.port,
                               [&](beast::error_code ec, tcp::resolver::results_type results) {
                                   resolve_error = ec;
                                   endpoints = std::move(results);
                                   // Without this the pending timer would keep run() busy until
                                   // the deadline, even after a quick lookup.
                                   resolve_timer.cancel();
                               });
        resolve_timer.async_wait([&](beast::error_code ec) {
            // An error here means the lookup finished first and cancelled the timer; only a real
            // expiry counts as a timeout.
            if (!ec) {
                resolve_timed_out = true;
                resolver.cancel();
            }
        });
        run();
        // Tested before `resolve_error`, because cancelling the lookup also leaves an error there,
        // which would be reported as a DNS failure.
        if (resolve_timed_out) {
            throw TimeoutError("looking up " + parts.host + " took longer than " + millis(timeout));
        }
        if (resolve_error) {
            throw TransportError(TransportKind::dns,
                                 "cannot resolve " + parts.host + ": " + resolve_error.message());
        }

        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_at(deadline);
        beast::error_code connect_error;
        tcp_layer.async_connect(
            endpoints, [&](beast::error_code ec, const tcp::endpoint&) { connect_error = ec; });
        run();
        if (connect_error) {
            fail_connect(connect_error, timeout);
        }

        ws_.read_message_max(max_message_bytes);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "Kestrune");
        }));
        tcp_layer.expires_at(deadline);
        beast::error_code handshake_error;
        ws_.async_handshake(parts.host + ":" + parts.port, parts.target,
                            [&](beast::error_code ec) { handshake_error = ec; });
        run();
        if (handshake_error) {
            fail_connect(handshake_error, timeout);
        }
        // Lifts the opening deadline, which would otherwise still apply to the idle connection's
        // next operation.
        tcp_layer.expires_never();
        ws_.text(true);
        open_ = true;
    }

    void send_text(std::string_view text) override {
        require_open();
        beast::get_lowest_layer(ws_).expires_after(send_timeout_);
        beast::error_code error;
        // The write does not copy `text`; the view stays valid because run() returns only after
        // the handler has been called.
        ws_.async_write(asio::buffer(text.data(), text.size()),
                        [&](beast::error_code ec, std::size_t) { error = ec; });
        run();
        if (error) {
            fail_io(error, "sending to", send_timeout_);
        }
    }

    std::string receive_text(std::chrono::milliseconds timeout) override {
        require_open();
        beast::get_lowest_layer(ws_).expires_after(timeout);
        beast::error_code error;
        ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) { error = ec; });
        run();
        if (error) {
            fail_io(error, "waiting for", timeout);
        }
        std::string message = beast::buffers_to_string(buffer_.data());
        // async_read appends to the buffer, so without this the next message would begin with this
        // one.
        buffer_.consume(buffer_.size());
        return message;
    }

    void close() noexcept override {
        if (!open_) {
            return;
        }
        // Cleared before the closing handshake, so a second call, such as the destructor's,
        // returns at once. After a failed open or a failed send or receive it is false already,
        // and no handshake is tried on a dead socket.
        open_ = false;
        try {
            beast::get_lowest_layer(ws_).expires_after(close_timeout);
            ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
            run();
        } catch (...) {
            // The peer may be gone already; dropping the socket is all that is left.
        }
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

  private:
    // Drives the started asynchronous operation (and its deadline timer) to the end.
    void run() {
        // An io_context that ran out of work stays stopped. Without the restart, the next run()
        // would return at once and leave the new operation's handler uncalled.
        io_.restart();
        io_.run();
    }

    void require_open() const {
        if (!open_) {
            throw TransportError(TransportKind::closed, "the connection to " + url_ + " is closed");
        }
    }

    [[noreturn]] void fail_connect(const beast::error_code& error,
                                   std::chrono::milliseconds timeout) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (error == beast::error::timeout) {
            throw TimeoutError("connecting to " + url_ + " took longer than " + millis(timeout));
        }
        if (error == asio::error::connection_refused) {
            throw TransportError(TransportKind::refused, "connection to " + url_ + " refused");
        }
        // Compares categories, not single codes: a WebSocket or HTTP error means the TCP
        // connection stood but the answer was no proper handshake. What is left after that counts
        // as a network failure.
        if (error.category() == websocket::make_error_code(websocket::error::closed).category() ||
            error.category() ==
                beast::http::make_error_code(beast::http::error::end_of_stream).category()) {
            throw TransportError(TransportKind::protocol, "WebSocket handshake with " + url_ +
                                                              " failed: " + error.message());
        }
        throw TransportError(TransportKind::network,
                             "cannot connect to " + url_ + ": " + error.message());
    }

    [[noreturn]] void fail_io(const beast::error_code& error, const std::string& what,
                              std::chrono::milliseconds timeout) {
        // From here on require_open() refuses further sends and receives; there is no way back to
        // open on this path.
        open_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        if (error == beast::error::timeout) {
            throw TimeoutError(what + " " + url_ + " took longer than " + millis(timeout));
        }
        if (error == websocket::error::closed) {
            // The peer sent a close frame. Code 1001 with the reason "Server stopping." gives "the
            // server closed the connection (1001 Server stopping.)"; without a code the text stays
            // bare.
            const websocket::close_reason& reason = ws_.reason();
            std::string text = "the server closed the connection";
            if (reason.code != websocket::close_code::none) {
                text += " (" + std::to_string(reason.code);
                if (!reason.reason.empty()) {
                    text += " " + std::string(reason.reason.data(), reason.reason.size());
                }
                text += ")";
            }
            throw TransportError(TransportKind::closed, text);
        }
        // The TCP connection ended without a close frame, so there is no code or reason to show.
        if (error == asio::error::eof || error == asio::error::connection_reset) {
            throw TransportError(TransportKind::closed, "the server dropped the connection");
        }
        throw TransportError(TransportKind::network,
                             what + " " + url_ + " failed: " + error.message());
    }

    std::string url_;
    // Must stay above `ws_`, which is constructed from it and has to be destroyed before it.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    // open() replaces this with the connect timeout, which then bounds each send.
    std::chrono::milliseconds send_timeout_{5000};
    bool open_ = false;
};

} // namespace

// The socket comes back already open. When open() throws, the unique_ptr frees the half-made
// object and the caller gets only the exception.
std::unique_ptr<WebSocket> connect_websocket(const std::string& url,
                                             std::chrono::milliseconds timeout) {
    auto socket = std::make_unique<BeastWebSocket>(url);
    socket->open(timeout);
    return socket;
}

} // namespace kestrune
