// Runs one browser test (tests/browser/browser_tests.py CLASS, by Debian's /usr/bin/python3) inside
// the namespaces every test program gets (tests/support/TestNamespace.h: its own PIDs, /tmp and
// /run/lock, so that no browser, driver or service outlives it) and a network of its own with only
// loopback (tests/support/PrivateNetwork.h), so that Chromium reaches nothing but the test's own
// servers. Exits with the test's status; 77 (skipped) or, under CI=true, 1 when a namespace is
// missing, naming it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/PrivateNetwork.h"
#include "tests/support/TestNamespace.h"

namespace {

int Missing(const std::string& What, const std::string& WhyNot)
{
    const bool Ci = RunningInCi();
    std::fprintf(stderr, "needs %s%s: %s\n", What.c_str(), Ci ? ", missing under CI=true" : "", WhyNot.c_str());
    return Ci ? 1 : 77;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (!TestNamespaceWhyNot().empty()) {
        return Missing("a PID and mount namespace of its own", TestNamespaceWhyNot());
    }
    if (const std::string& WhyNot = EnterPrivateNetwork(); !WhyNot.empty()) {
        return Missing("a private network namespace (root, or user namespaces)", WhyNot);
    }
    const pid_t Child = fork();
    if (Child < 0) {
        std::perror("fork");
        return 1;
    }
    if (Child == 0) {
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    }
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}
