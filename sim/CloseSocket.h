#pragma once

#include <asio.hpp>

// Ends a connection either way the daemon needs: a reset, which drops whatever is still unsent
// (for a peer that stopped reading), or an orderly end after what was already queued.
inline void CloseSocket(asio::ip::tcp::socket& Socket, bool Reset)
{
    asio::error_code Ignored;
    if (Reset) {
        Socket.set_option(asio::socket_base::linger(true, 0), Ignored);
    } else {
        Socket.shutdown(asio::ip::tcp::socket::shutdown_send, Ignored);
    }
    Socket.close(Ignored);
}
