// Catches a record of the sockets that a reader sees half of, that two writers mix, that a broken
// or hostile file turns into a crash, a hang or a state that nobody pressed, that another user of
// the board cannot update, or whose press outcomes (done, failed, cut short) leave the wrong state.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "press/BoardLock.h"
#include "press/BoardRecord.h"
#include "tests/support/ForkedBody.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uid_t OTHER_USER = 65534;
constexpr uid_t MAKER_USER = 65532;

// A directory like /run/lock in the build tree: every user may make files there, and remove only
// their own.
struct TRecordScratch : TScratchDirectory {
    TRecordScratch() : TScratchDirectory("board-record", BOARD_RECORD_TEST_DIR)
    {
        chmod(Path.c_str(), 0755);
        mkdir(Directory.c_str(), 0755);
        chmod(Directory.c_str(), 01777);
    }
    const std::string Directory = Path + "/lock";
    const std::string Lock = BoardLockPath("127.0.0.1", 4223, "b6E", Directory);
    const std::string Record = BoardRecordPath(Lock);
};

// A file as a program of the board would leave it: mode 0666.
void WriteFile(const std::string& Path, const std::string& Text)
{
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
    chmod(Path.c_str(), 0666);
}

// What a reader makes of the record: "unknown: <why>" when it cannot read it.
std::string ReadOutcome(const std::string& Lock)
{
    try {
        const TBoardRecordRead Read = ReadBoardRecord(Lock, 1s);
        return Read.Exists ? "read" : "none";
    } catch (const EBoardRecordException& Error) {
        return std::string("unknown: ") + Error.what();
    } catch (const std::exception& Error) {
        return std::string("other error: ") + Error.what();
    }
}

using forked::BecomeUser;
using forked::InChild;

TBoardRecord Pressed(char Socket, int32_t Action, EPressOutcome Result)
{
    TBoardRecord Record;
    NotePress(Record, Socket, Action, Result, 1767500000123, 4242, "plonder-switch");
    return Record;
}

// What each outcome leaves: done sets the state, failed keeps it, cut short makes it unknown; the
// text says it back field for field.
TEST(BoardRecord, EachOutcomeLeavesItsStateAndTheTextSaysItBack)
{
    TBoardRecord Record = Pressed('c', 1, EPressOutcome::Done);
    EXPECT_EQ(Record.Sockets[2].State, ESocketState::On);
    EXPECT_EQ(Record.Sockets[2].SinceMs, 1767500000123);
    NotePress(Record, 'c', 0, EPressOutcome::Failed, 1767500000999, 77, "Plonder");
    EXPECT_EQ(Record.Sockets[2].State, ESocketState::On) << "a press that sent nothing changed the state";
    EXPECT_EQ(Record.Sockets[2].SinceMs, 1767500000123);
    EXPECT_EQ(Record.Sockets[2].Program, "Plonder");
    EXPECT_EQ(Record.Sockets[2].SinceProgram, "plonder-switch") << "the state's press was not the failed one";
    NotePress(Record, 'a', 1, EPressOutcome::CutShort, 1767500001000, 78, "plonder mqtt\n");
    EXPECT_EQ(Record.Sockets[0].State, ESocketState::Unknown);
    EXPECT_EQ(Record.Sockets[0].Program, "plonder_mqtt_") << "a name that could break the line format";
    EXPECT_EQ(ParseBoardRecord(FormatBoardRecord(Record)), Record);
    EXPECT_EQ(ParseBoardRecord(FormatBoardRecord(TBoardRecord{})), TBoardRecord{});
}

// Everything that is not a whole record is refused, saying why; none is taken for a state.
TEST(BoardRecord, WhatIsNotAWholeRecordIsRefusedSayingWhy)
{
    const std::string Good = FormatBoardRecord(Pressed('c', 1, EPressOutcome::Done));
    // A crash between the write and the truncation leaves the end of a longer record behind.
    const std::string Longer = FormatBoardRecord([] {
        TBoardRecord Record = Pressed('c', 1, EPressOutcome::Done);
        for (const char Socket : {'a', 'b', 'd'}) {
            NotePress(Record, Socket, 0, EPressOutcome::Done, 1767500000123, 4194304, "a-rather-long-program-name-here");
        }
        return Record;
    }());
    const auto Replaced = [&](const std::string& From, const std::string& To) {
        std::string Text = Good;
        Text.replace(Text.find(From), From.size(), To);
        return Text;
    };
    const auto Rehashed = [](const std::string& Text) {
        // The same fields with a check that fits them: only the fields are wrong.
        const std::string Body = Text.substr(0, Text.rfind("check "));
        std::string Check = "check ";
        char Hex[17];
        uint64_t Hash = 0xcbf29ce484222325ULL;
        for (const char C : Body) {
            Hash ^= static_cast<unsigned char>(C);
            Hash *= 0x100000001b3ULL;
        }
        std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(Hash));
        return Body + Check + Hex + "\n";
    };
    struct TCase {
        const char* Name;
        std::string Text;
        const char* Why;
    };
    const TCase Cases[] = {
        {"empty", "", "it is empty"},
        {"garbage", "\x7f" "ELF\x02\x01\x01\n\n\n\n\n\n", "six lines"},
        {"half written", Good.substr(0, Good.size() / 2), "cut short"},
        {"no last newline", Good.substr(0, Good.size() - 1), "cut short"},
        {"the tail of a longer one", Good + Longer.substr(Good.size()), "six lines"},
        {"a field changed", Replaced("c on", "c of"), "check does not match"},
        {"too long", std::string(BOARD_RECORD_MAX_BYTES + 1, '\n'), "longer than 4096 bytes"},
        {"another header", Rehashed(Replaced("plonder-record 1", "plonder-record 2")), "six lines"},
        {"no such state", Rehashed(Replaced("c on", "c maybe")), "socket C has no state"},
        {"a negative time", Rehashed(Replaced("c on 1767500000123", "c on -1767500000123")), "not a number"},
        {"a PID out of range", Rehashed(Replaced("4242", "4194305")), "out of range"},
        {"lines out of order", Rehashed(Replaced("c on", "d on")), "the line of socket C"},
        {"a state no press left", Rehashed(Replaced("a unknown 0", "a on 0")), "do not fit"},
        {"a press of nobody", Rehashed(Replaced("a unknown 0 0 - - 0 none 0 -", "a unknown 0 0 - - 0 none 0 x")),
         "never pressed"},
        {"a state of nobody", Rehashed(Replaced("4242 plonder-switch on", "4242 - on")), "do not fit"},
    };
    for (const TCase& Case : Cases) {
        try {
            ParseBoardRecord(Case.Text);
            ADD_FAILURE() << Case.Name << ": taken for a record";
        } catch (const EBoardRecordException& Error) {
            EXPECT_THAT(std::string(Error.what()), HasSubstr(Case.Why)) << Case.Name;
        }
    }
}

// What another local user (or a crash) leaves where the record belongs: each read tells what is
// wrong with the file at once and counts as unknown; nothing hangs (a FIFO would in a plain open).
// A press's update refuses what is not a regular file and writes a broken one anew, telling it
// once.
TEST(BoardRecord, WhatOthersLeaveInItsPlaceIsToldAndReadAsUnknownWithoutAHang)
{
    struct TCase {
        const char* Name;
        std::function<std::string(const TRecordScratch&)> Prepare;
        std::string Read;
        std::string Update;
    };
    const TCase Cases[] = {
        {"nothing yet", [](const TRecordScratch&) { return std::string(); }, "none", "written"},
        {"garbage",
         [](const TRecordScratch& S) {
             WriteFile(S.Record, "rubbish\n");
             return std::string();
         },
         "unknown: Cannot use the record <record>: it is not a record: it does not have the record's six lines",
         "written, told: Cannot use the record <record>: it is not a record: it does not have the record's six "
         "lines; it is written anew, its other sockets unknown"},
        {"an empty file",
         [](const TRecordScratch& S) {
             WriteFile(S.Record, "");
             return std::string();
         },
         "unknown: Cannot use the record <record>: it is not a record: it is empty", "written"},
        {"half a record",
         [](const TRecordScratch& S) {
             const std::string Text = FormatBoardRecord(Pressed('a', 1, EPressOutcome::Done));
             WriteFile(S.Record, Text.substr(0, 40));
             return std::string();
         },
         "unknown: Cannot use the record <record>: it is not a record: its last line is cut short",
         "written, told: Cannot use the record <record>: it is not a record: its last line is cut short; it is "
         "written anew, its other sockets unknown"},
        {"a FIFO",
         [](const TRecordScratch& S) {
             return mkfifo(S.Record.c_str(), 0666) == 0 ? "" : std::string("needs: mkfifo");
         },
         "unknown: Cannot use the record <record>: it is a FIFO, not a regular file",
         "error: Cannot use the record <record>: it is a FIFO, not a regular file"},
        {"a symbolic link",
         [](const TRecordScratch& S) {
             const std::string Target = S.Path + "/elsewhere";
             WriteFile(Target, FormatBoardRecord(Pressed('a', 1, EPressOutcome::Done)));
             return symlink(Target.c_str(), S.Record.c_str()) == 0 ? "" : std::string("needs: symlink");
         },
         "unknown: Cannot use the record <record>: it is a symbolic link, which a board's record never follows",
         "error: Cannot use the record <record>: it is a symbolic link, which a board's record never follows"},
        {"a file of another user with mode 0600",
         [](const TRecordScratch& S) {
             WriteFile(S.Record, FormatBoardRecord(Pressed('a', 1, EPressOutcome::Done)));
             if (chmod(S.Record.c_str(), 0600) != 0 || chown(S.Record.c_str(), MAKER_USER, MAKER_USER) != 0) {
                 return std::string("needs: a file of another user");
             }
             return std::string();
         },
         "unknown: Cannot use the record <record>: Permission denied: it belongs to user 65532 and has mode 0600, "
         "but every user of the board must be able to read and write it",
         "error: Cannot use the record <record>: Permission denied: it belongs to user 65532 and has mode 0600, "
         "but every user of the board must be able to read and write it"},
    };
    for (const TCase& Case : Cases) {
        const TRecordScratch Scratch;
        const std::string Needs = Case.Prepare(Scratch);
        if (!Needs.empty()) {
            GTEST_SKIP() << Case.Name << ": " << Needs;
        }
        const auto Named = [&](std::string Text) {
            for (size_t At; (At = Text.find("<record>")) != std::string::npos;) {
                Text.replace(At, 8, Scratch.Record);
            }
            return Text;
        };
        // As another user, so that only the mode lets it in.
        const std::string Read = InChild([&] {
            const std::string Why = BecomeUser(OTHER_USER);
            return Why.empty() ? ReadOutcome(Scratch.Lock) : Why;
        });
        EXPECT_EQ(Read, Named(Case.Read)) << Case.Name;
        const std::string Update = InChild([&] {
            if (const std::string Why = BecomeUser(OTHER_USER); !Why.empty()) {
                return Why;
            }
            std::vector<std::string> Told;
            SetBoardRecordSink([&](const std::string& Text) { Told.push_back(Text); });
            try {
                const TBoardLockHold Hold(Scratch.Lock, 1s, "busy");
                UpdateBoardRecord(Scratch.Record, 'b', 1, EPressOutcome::Done);
                // A second press finds the record good again: nothing more to tell.
                UpdateBoardRecord(Scratch.Record, 'b', 0, EPressOutcome::Done);
            } catch (const std::exception& Error) {
                return std::string("error: ") + Error.what();
            }
            const TBoardRecord After = ReadBoardRecord(Scratch.Lock, 1s).Record;
            if (After.Sockets[1].State != ESocketState::Off || After.Sockets[0].State != ESocketState::Unknown) {
                return std::string("wrong states");
            }
            return "written" + (Told.empty() ? "" : ", told: " + Told[0]) +
                   (Told.size() > 1 ? " (told " + std::to_string(Told.size()) + " times)" : "");
        });
        EXPECT_EQ(Update, Named(Case.Update)) << Case.Name;
    }
}

// A record made by one user of the board is updated by another in the sticky directory (the
// desktop user and the bridge's dynamic user), and the kernel's protection of such directories
// (fs.protected_regular) does not stand in the way: the file is never opened with O_CREAT when it
// exists.
TEST(BoardRecord, EveryUserOfTheBoardUpdatesTheRecordAnotherMade)
{
    const TRecordScratch Scratch;
    const auto PressAs = [&](uid_t User, char Socket) {
        return InChild([&] {
            if (const std::string Why = BecomeUser(User); !Why.empty()) {
                return Why;
            }
            try {
                const TBoardLockHold Hold(Scratch.Lock, 1s, "busy");
                UpdateBoardRecord(Scratch.Record, Socket, 1, EPressOutcome::Done);
                return std::string("written");
            } catch (const std::exception& Error) {
                return std::string("error: ") + Error.what();
            }
        });
    };
    ASSERT_EQ(PressAs(MAKER_USER, 'a'), "written");
    struct stat Info{};
    ASSERT_EQ(stat(Scratch.Record.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0666u);
    EXPECT_EQ(Info.st_uid, MAKER_USER);
    EXPECT_EQ(PressAs(OTHER_USER, 'b'), "written");
    const TBoardRecord Record = ReadBoardRecord(Scratch.Lock, 1s).Record;
    EXPECT_EQ(Record.Sockets[0].State, ESocketState::On);
    EXPECT_EQ(Record.Sockets[1].State, ESocketState::On);
}

// Writers on threads of their own (each takes the press lock as a press does) and readers beside
// them: no reader ever sees anything but a whole record, and no write is lost.
TEST(BoardRecord, ConcurrentWritersNeverMixAndNoReaderSeesHalfARecord)
{
    const TRecordScratch Scratch;
    constexpr int ROUNDS = 40;
    std::atomic<bool> Writing{true};
    std::atomic<int> Reads{0};
    std::mutex FailuresMutex;
    std::vector<std::string> Failures;
    std::vector<std::thread> Writers;
    for (const char Socket : {'a', 'b', 'c', 'd'}) {
        Writers.emplace_back([&, Socket] {
            for (int Round = 0; Round < ROUNDS; ++Round) {
                try {
                    const TBoardLockHold Hold(Scratch.Lock, 10s, "busy");
                    UpdateBoardRecord(Scratch.Record, Socket, Round % 2, EPressOutcome::Done);
                } catch (const std::exception& Error) {
                    const std::lock_guard Lock(FailuresMutex);
                    Failures.push_back(Error.what());
                }
            }
        });
    }
    std::vector<std::thread> Readers;
    for (int Reader = 0; Reader < 2; ++Reader) {
        Readers.emplace_back([&] {
            while (Writing) {
                try {
                    ReadBoardRecord(Scratch.Lock, 10s);
                    ++Reads;
                } catch (const std::exception& Error) {
                    const std::lock_guard Lock(FailuresMutex);
                    Failures.push_back(Error.what());
                }
            }
        });
    }
    for (std::thread& Writer : Writers) {
        Writer.join();
    }
    Writing = false;
    for (std::thread& Reader : Readers) {
        Reader.join();
    }
    EXPECT_THAT(Failures, ::testing::IsEmpty());
    EXPECT_GT(Reads.load(), 0);
    const TBoardRecord Record = ReadBoardRecord(Scratch.Lock, 1s).Record;
    for (const TSocketRecord& Socket : Record.Sockets) {
        // The last round of each writer was an on (ROUNDS - 1 is odd).
        EXPECT_EQ(Socket.State, ESocketState::On);
    }
}

} // namespace
