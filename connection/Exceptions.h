#pragma once

#include <stdexcept>
#include <string>

namespace deviceaccess {

// The library's exception hierarchy. Every exception carries its message, readable with what().
// Socket failures while connecting and misuse of a device's response-expected table raise the
// general Exception; everything else raises one of the EQuandelException children.

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
};

class EQuandelException : public Exception {
public:
    using Exception::Exception;
};

class ETimeoutException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

class EAlreadyConnectedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

// No connection: the request was never sent (no connection, or its write failed, and a packet cut
// short is never applied), or, as EResponseLostException, it was sent and the connection was lost
// while its response was awaited.
class ENotConnectedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

// The request was written whole and the connection was lost before its response came: the board
// may have applied it. Its message is "Not connected", as its parent's.
class EResponseLostException : public ENotConnectedException {
public:
    using ENotConnectedException::ENotConnectedException;
};

// Connect cut off, or refused at once, because TIPConnection::Close closed the connection for good.
class EClosedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

class ENotSupportedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

} // namespace deviceaccess
