#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

// The on-timers as the service keeps them in its state directory, so that a restart or a reboot
// finds them: one small line file, "timers", written whole to a temporary file, synced, renamed
// over the old one and the directory synced, so that a crash leaves the old file or the new one,
// never a mix. Its last line holds a hash of the rest, so that a file that is not one (cut short,
// edited by hand, anything else at that name) is refused rather than read as timers.
//
// Times are wall-clock ms since the epoch, as they must mean the same after a reboot.

// What a socket's timer is doing:
// - Pending: its end is to come (or came while the service was stopped).
// - Firing: its Off is being pressed and may have reached the board. Written before each press,
//   so that a start after a crash knows that the board's record (press/BoardRecord.h) decides
//   whether the Off was made.
// - Overdue: an Off was tried and not done; it is tried again.
enum class ETimerStage { None, Pending, Firing, Overdue };

struct TTimerEntry {
    ETimerStage Stage = ETimerStage::None;
    // When the Off is due, and when the timer was set (an Off in the record made at or after
    // SetMs cancels the timer). 0 for None.
    int64_t EndMs = 0;
    int64_t SetMs = 0;
    // When the last press of its Off began; 0 until one did.
    int64_t FiringMs = 0;

    bool operator==(const TTimerEntry&) const = default;
};

// Sockets A to D (RecordIndex).
using TTimerTable = std::array<TTimerEntry, 4>;

// The file cannot be read as timers, or cannot be written; the message says why.
class ETimerStoreException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Another process keeps its timers in the directory (it holds its lock).
class ETimerStoreInUseException : public ETimerStoreException {
public:
    using ETimerStoreException::ETimerStoreException;
};

// The largest file read; a longer one is not a timers' file.
inline constexpr size_t TIMER_FILE_MAX_BYTES = 4096;

// The file's text, and back. Parse checks every field and the hash and raises
// ETimerStoreException saying what does not fit.
std::string FormatTimers(const TTimerTable& Table);
TTimerTable ParseTimers(const std::string& Text);

// The file Directory/timers. Not thread-safe: its owner calls it from one thread at a time.
class TTimerStore {
public:
    explicit TTimerStore(std::string Directory);
    ~TTimerStore();
    TTimerStore(const TTimerStore&) = delete;
    TTimerStore& operator=(const TTimerStore&) = delete;

    // Takes Directory/timers.lock (an flock, without waiting) for as long as the store lives, so
    // that no two processes keep timers in one directory: each would write over the other's, and
    // a start would then press the Offs of the other's timers, on another board perhaps. Raises
    // ETimerStoreInUseException when another holds it, ETimerStoreException when it cannot be
    // made (a directory the service may not write to, where no save would work either).
    void Lock();

    // The timers kept; none when there is no file. Raises ETimerStoreException, naming the file,
    // when it is not a regular file, cannot be read, or is not a timers' file.
    TTimerTable Load() const;
    // Replaces the file with Table (and makes the directory, mode 0700, when it is missing).
    // Raises ETimerStoreException, naming the file, when it cannot; the old file then stays.
    void Save(const TTimerTable& Table) const;

    const std::string& Path() const { return FilePath; }

private:
    const std::string Directory;
    const std::string FilePath;
    int LockFd = -1;
};
