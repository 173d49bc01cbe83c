// Catches a timers' file that does not come back as it was written, one that a crash in the middle
// of a write leaves in part, and a broken or hostile file at its name that is read as timers,
// crashes the service or holds its start up.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "web/TimerStore.h"

namespace {

using ::testing::HasSubstr;

std::string ReadFile(const std::string& Path)
{
    std::ifstream File(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(File), {});
}

void WriteFile(const std::string& Path, const std::string& Text)
{
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
}

TTimerTable EveryStage()
{
    TTimerTable Table;
    Table[0] = {ETimerStage::Pending, 1800000600000, 1799999999000, 0};
    Table[1] = {ETimerStage::Firing, 1800000600000, 1799999999000, 1800000600012};
    Table[3] = {ETimerStage::Overdue, 1800000000001, 1800000000000, 1800000000005};
    return Table;
}

TEST(TimerStore, KeepsEveryStageAcrossASaveAndALoad)
{
    const TScratchDirectory Scratch("timer-store", TIMER_TEST_DIR);
    // A state directory that is not there yet, as a first start under a home directory finds it.
    const TTimerStore Store(Scratch.Path + "/state/plonder-web");
    EXPECT_EQ(Store.Load(), TTimerTable{});
    Store.Save(EveryStage());
    EXPECT_EQ(Store.Load(), EveryStage());
    EXPECT_EQ(ParseTimers(FormatTimers(EveryStage())), EveryStage());
    struct stat Status {};
    ASSERT_EQ(stat((Scratch.Path + "/state/plonder-web").c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(Store.Path() + ".new"));

    Store.Save(TTimerTable{});
    EXPECT_EQ(Store.Load(), TTimerTable{});
}

// Each text is what a crash, a hand or another program could leave at the file's name.
TEST(TimerStore, RefusesWhatIsNotATimersFile)
{
    const std::string Good = FormatTimers(EveryStage());
    const auto Edited = [&Good](const std::string& From, const std::string& To) {
        std::string Text = Good;
        Text.replace(Text.find(From), From.size(), To);
        return Text;
    };
    struct TCase {
        const char* Name;
        std::string Text;
        const char* Says;
    };
    const TCase Cases[] = {
        {"empty", "", "it is empty"},
        {"cut short in the middle of a line", Good.substr(0, Good.size() / 2), "cut short"},
        {"its check line gone", Good.substr(0, Good.rfind("check")), "six lines"},
        {"a time edited", Edited("1800000600000", "1800000900000"), "check does not match"},
        {"another file", "[Unit]\nDescription=plonder-web\n", "six lines"},
        {"longer than a timers' file", std::string(TIMER_FILE_MAX_BYTES + 1, '\n'), "longer than"},
        {"binary", std::string("\0\1\2\n", 4), "six lines"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TScratchDirectory Scratch("timer-store", TIMER_TEST_DIR);
        const TTimerStore Store(Scratch.Path);
        WriteFile(Store.Path(), Case.Text);
        try {
            Store.Load();
            ADD_FAILURE() << "read as timers";
        } catch (const ETimerStoreException& Error) {
            EXPECT_THAT(Error.what(), HasSubstr(Store.Path()));
            EXPECT_THAT(Error.what(), HasSubstr(Case.Says));
        }
    }
}

// The file's check as any reader computes it: 64-bit FNV-1a of the lines before it, in hex.
std::string Checked(const std::string& Body)
{
    uint64_t Hash = 0xcbf29ce484222325ULL;
    for (const char Character : Body) {
        Hash ^= static_cast<unsigned char>(Character);
        Hash *= 0x100000001b3ULL;
    }
    char Text[17] = {};
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Hash));
    return Body + "check " + Text + "\n";
}

// Fields with a good check that do not fit their stage, as a program with another idea of the
// format could write them, are refused too.
TEST(TimerStore, RefusesFieldsThatDoNotFitTheirStage)
{
    const std::string Rest = "b none 0 0 0\nc none 0 0 0\nd none 0 0 0\n";
    EXPECT_EQ(ParseTimers(Checked("plonder-timers 1\na pending 1800000600000 1799999999000 0\n" + Rest))[0].Stage,
              ETimerStage::Pending);
    const char* Lines[] = {
        "a none 1800000600000 0 0",                   // no timer, with an end
        "a pending 0 1799999999000 0",                // a timer without one
        "a pending 1800000600000 1799999999000 7",    // pressed while still pending
        "a firing 1800000600000 1799999999000 0",     // firing, never pressed
        "a armed 1800000600000 1799999999000 0",
        "a pending -1 1799999999000 0",
        "a pending 018 1799999999000 0",
        "a pending 99999999999999999 1799999999000 0",
        "a pending 1800000600000 1799999999000",
        "b pending 1800000600000 1799999999000 0",
    };
    for (const char* Line : Lines) {
        SCOPED_TRACE(Line);
        EXPECT_THROW(ParseTimers(Checked("plonder-timers 1\n" + std::string(Line) + "\n" + Rest)), ETimerStoreException);
    }
    EXPECT_THROW(ParseTimers(Checked("plonder-timers 2\na none 0 0 0\n" + Rest)), ETimerStoreException);
}

TEST(TimerStore, RefusesAFileThatIsNotARegularFileWithoutWaiting)
{
    const TScratchDirectory Scratch("timer-store", TIMER_TEST_DIR);
    const TTimerStore Store(Scratch.Path);
    const std::string Elsewhere = Scratch.Path + "/elsewhere";
    WriteFile(Elsewhere, FormatTimers(EveryStage()));
    struct TCase {
        const char* Name;
        std::function<void()> Make;
        const char* Says;
    };
    const TCase Cases[] = {
        {"a symbolic link to a good file", [&] { symlink(Elsewhere.c_str(), Store.Path().c_str()); },
         "symbolic link"},
        // A FIFO that nobody writes to would hold an open that blocks for ever.
        {"a FIFO", [&] { mkfifo(Store.Path().c_str(), 0600); }, "not a regular file"},
        {"a directory", [&] { mkdir(Store.Path().c_str(), 0700); }, "not a regular file"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::filesystem::remove_all(Store.Path());
        Case.Make();
        try {
            Store.Load();
            ADD_FAILURE() << "read as timers";
        } catch (const ETimerStoreException& Error) {
            EXPECT_THAT(Error.what(), HasSubstr(Case.Says));
        }
    }
    // A directory at the name cannot be replaced: the save says so and leaves it.
    EXPECT_THROW(Store.Save(EveryStage()), ETimerStoreException);
    EXPECT_TRUE(std::filesystem::is_directory(Store.Path()));
    // A link is replaced, never followed: the file it named stays as it was.
    std::filesystem::remove_all(Store.Path());
    symlink(Elsewhere.c_str(), Store.Path().c_str());
    Store.Save(TTimerTable{});
    EXPECT_EQ(Store.Load(), TTimerTable{});
    EXPECT_EQ(ReadFile(Elsewhere), FormatTimers(EveryStage()));
}

} // namespace
