#pragma once

#include <functional>

// Queues Action to run once on the main thread, from the main loop, as soon as the loop is free:
// between two handlers, or inside the modal loop of an open error dialog. Callable from any
// thread; the way for another thread (a connection's callback thread) to reach code that must
// run on the main thread. An exception from Action goes to the application's error dialog.
void RunOnMainLoop(std::function<void()> Action);

// SIGINT, SIGTERM and SIGHUP end the program with status 0, as closing its window does. The
// signal is taken from the main loop, so a handler in progress (a press, its release included)
// ends first; between handlers, and while an error dialog is open, the program ends at once.
// Called by TApplication::Initialize.
void EndOnStopSignals();
