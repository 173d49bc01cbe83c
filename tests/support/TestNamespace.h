#pragma once

#include <string>

// Every test program (plonder_add_test links TestNamespace.cpp into each) runs as the first
// process of a PID namespace of its own, so that every process it starts, and each of theirs,
// dies with it: when it ends, crashes or aborts, and when the outer process that stands for it is
// killed, even with SIGKILL. The namespace has its own /proc, its own /tmp (an X server's lock
// and socket files then clash with no other test's), with the test's tree in it when that lies
// in /tmp, and its own /run/lock (the programs' press locks then clash with no other test's).
//
// Returns "" inside such a namespace, or why the test program runs without one (then children
// that outlive a crash can stay behind).
const std::string& TestNamespaceWhyNot();
