#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/WebState.h"

// The two pages the service renders, whole, on each request: the control page and the sign-in
// page. Both work without JavaScript (every button is a form that POSTs); app.js takes the control
// page over when it runs. Neither carries an inline script or style, so that the service's
// Content-Security-Policy (scripts and styles from the page's own origin only) holds.

// The outcome of this session's last press, shown once on the page after the POST's redirect.
// Socket is 'a' to 'd', or 0 for an outcome of no one socket.
struct TPageFlash {
    char Socket;
    std::string Text;
    bool Good;
};

struct TPageContext {
    const TWebState& State;
    // The session's form token: a hidden field of every form, and for the script in a meta tag.
    std::string FormToken;
    std::optional<TPageFlash> Flash;
    // A password is set, so there is a session to end.
    bool SignOutShown;
    // Now, in ms since the epoch: times of another day than today show their date.
    int64_t NowMs;
};

std::string RenderControlPage(const TPageContext& Context);

struct TSignInContext {
    // The pre-session token of the sign-in form.
    std::string FormToken;
    // Why the last attempt was refused ("Wrong password."), or empty.
    std::string Error;
};

std::string RenderSignInPage(const TSignInContext& Context);

// The durations the control page offers for "on for a while", in seconds: each a button of one
// form that posts them as `for`. The custom duration's form posts `minutes` instead (1 to 1440, as
// the field's limits say), since a form cannot turn minutes into seconds: POST /press takes it as a
// `for` of 60 times as many seconds. With JavaScript, the API is sent `for` in either case.
inline constexpr int64_t PAGE_DURATIONS[] = {15 * 60, 30 * 60, 60 * 60, 2 * 60 * 60};
inline constexpr int64_t PAGE_MAX_MINUTES = 1440;

// A duration as the page's buttons name it: "2 h", "15 min" (and "90 s" for one that is no whole
// minute); the outcome of a timed press names it the same way.
std::string DurationText(int64_t Seconds);
