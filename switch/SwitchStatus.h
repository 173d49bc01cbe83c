#pragma once

#include <ostream>

#include "switch/SwitchOptions.h"

// The record could not be read (its lock or file cannot be used, or it is not a record): the
// sockets are printed as unknown and the reason is on standard error.
inline constexpr int SWITCH_EXIT_NO_RECORD = 5;

// --status: prints the board's record (press/BoardRecord.h), one line per socket, or with --json
// one JSON object, to Out, and what went wrong to Errors. Asks the board nothing. Returns 0 when
// the record was read (or no program has pressed since boot: every socket unknown), else
// SWITCH_EXIT_NO_RECORD.
int ShowStatus(const TSwitchOptions& Options, std::ostream& Out, std::ostream& Errors);
