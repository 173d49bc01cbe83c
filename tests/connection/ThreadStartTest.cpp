// Catches a connect that leaves its socket open, or claims to be connected, when one of its
// worker threads cannot be started.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/connection/ConnectionFixture.h"

using deviceaccess::Exception;
using deviceaccess::IPCON_CONNECTION_STATE_DISCONNECTED;
using deviceaccess::TIPConnection;

namespace {

// Address space this process has mapped, in bytes.
[[maybe_unused]] long MappedBytes()
{
    std::ifstream Statm("/proc/self/statm");
    long Pages = 0;
    Statm >> Pages;
    return Pages * ::sysconf(_SC_PAGESIZE);
}

[[maybe_unused]] int ConnectWithoutRoomForAThread()
{
    TScriptedPeer Peer;
    TIPConnection IPCon;
    try {
        IPCon.Connect("127.0.0.1", UnusedPort()); // leaves the callback thread running
    } catch (const Exception&) {
    }
    const int Descriptors = DescriptorCount();
    // Room for small allocations, none for another thread's 4 MiB stack.
    rlimit Old{};
    ::getrlimit(RLIMIT_AS, &Old);
    rlimit Tight = Old;
    Tight.rlim_cur = static_cast<rlim_t>(MappedBytes() + 2 * 1024 * 1024);
    ::setrlimit(RLIMIT_AS, &Tight);
    const std::string Message = MessageOf<Exception>([&] { IPCon.Connect("127.0.0.1", Peer.Port()); });
    ::setrlimit(RLIMIT_AS, &Old);
    if (Message.rfind("Could not create thread: ", 0) != 0) {
        std::fprintf(stderr, "connect raised: %s\n", Message.c_str());
        return 1;
    }
    if (IPCon.IsConnected() || IPCon.GetConnectionState() != IPCON_CONNECTION_STATE_DISCONNECTED) {
        return 2;
    }
    return DescriptorCount() == Descriptors ? 0 : 3;
}

[[maybe_unused]] bool UnderValgrind()
{
    const char* Preload = std::getenv("LD_PRELOAD");
    return Preload != nullptr && std::strstr(Preload, "vgpreload") != nullptr;
}

// The scenario runs in a fresh process image of this test program: a forked copy of a process
// that has run threads before would take a thread stack from the C library's cache of freed
// stacks, and no limit on the address space would stop it.
constexpr const char* ChildVariable = "PLONDER_THREAD_START_CHILD";
[[maybe_unused]] const bool RunAsChild = [] {
    if (std::getenv(ChildVariable) != nullptr) {
        ::_exit(ConnectWithoutRoomForAThread());
    }
    return false;
}();

TEST(ConnectionLifetime, WorkerThreadThatCannotStartLeavesNoSocket)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than any limit leaves";
#else
    if (UnderValgrind()) {
        GTEST_SKIP() << "valgrind places thread stacks itself, outside the process's limit";
    }
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::setenv(ChildVariable, "1", 1);
        char Program[] = "thread-start-child";
        char* const Arguments[] = {Program, nullptr};
        ::execv("/proc/self/exe", Arguments);
        ::_exit(99);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: wrong error, 2: reported as connected, 3: descriptor left open";
#endif
}

} // namespace
