#pragma once

#include <string>

// What a service tells systemd when a unit of Type=notify runs it (sd_notify(3)): READY=1 once
// its main loop turns, with the first STATUS= text; STATUS= again whenever the text changes;
// WATCHDOG=1 from that loop, so that a service whose loop stalls (a stopped process, a handler
// that blocks) misses its WatchdogSec= and is restarted; STOPPING=1 when it stops. Outside
// systemd (no NOTIFY_SOCKET) each call does nothing. One loop of the process calls NotifyAlive
// and NotifyStatus.

// Whether systemd listens: the callers build no status text when it does not.
bool NotifyListening();
// The service's main loop, at each turn (at least once a second): WATCHDOG=1, at most every
// quarter of the unit's WatchdogSec=, and nothing without one.
void NotifyAlive();
// That loop: READY=1 with the first text, then STATUS= when Text differs from the last.
void NotifyStatus(const std::string& Text);
// Any thread, once the stop began.
void NotifyStopping();
