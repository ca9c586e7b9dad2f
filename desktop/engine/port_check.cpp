/*
 * Tests whether a TCP port accepts connections by starting an asynchronous connect on a private
 * io_context and running that context for at most the timeout.
 */
#include "engine/port_check.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace kestrune::engine {

bool port_open(int port, const std::string& host, double timeout_s) {
    if (port <= 0 || port > 65535) {
        return false;
    }
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        const auto endpoints =
            resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service);
        tcp::socket socket(io);
        bool connected = false;
        asio::async_connect(socket, endpoints,
                            [&connected](const boost::system::error_code& error,
                                         const tcp::endpoint&) { connected = !error; });
        // Returns early once the connect handler has run, as no work is left then. On a timeout
        // the handler has not run, so `connected` keeps its initial false.
        io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(timeout_s)));
        boost::system::error_code ignored;
        socket.close(ignored);
        return connected;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kestrune::engine
