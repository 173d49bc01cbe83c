#pragma once

#include <stdexcept>
#include <string>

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

class ENotConnectedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};

class ENotSupportedException : public EQuandelException {
public:
    using EQuandelException::EQuandelException;
};
