#pragma once

#include <exception>
#include <string>

#include <deviceaccess/connection/Exceptions.h>

// What a failed press may have left on the board, told by the type of its error:
// - EPressCutShortException: a request that drives a line true may have reached the board, so the
//   socket may have switched and a line may still be held (until the next press of any program,
//   which looks first and releases it);
// - any other error: nothing of the press reached the board (the look, its set-up or the press
//   lock failed, or the first true request was never sent), and no socket switched.

// Raised inside the handler of the error that cut the press short, which it keeps as its nested
// exception (rethrow_nested); its message is that error's.
class EPressCutShortException : public deviceaccess::Exception, public std::nested_exception {
public:
    explicit EPressCutShortException(const std::string& Message) : deviceaccess::Exception(Message) {}
};

// The look found a line of the six that the set-up could not make an output at false; nothing was
// pressed.
class ELineNotReadyException : public deviceaccess::Exception {
public:
    using deviceaccess::Exception::Exception;
};
