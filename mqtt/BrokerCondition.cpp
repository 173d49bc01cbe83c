/*
 * Decides which changes of the broker connection deserve a log line and words them; writing the
 * line is left to the caller. Two pieces of state link the calls: Reason, the cause last recorded,
 * and EarlyDrops, the run of connections lost before they lasted. A failed attempt whose cause
 * equals Reason stays silent, and a run of 2 or more drops silences Connected until Lasted or a
 * failed attempt ends the run.
 */
#include "mqtt/BrokerCondition.h"

TBrokerCondition::TBrokerCondition(std::string BrokerName_) : BrokerName(std::move(BrokerName_)) {}

std::optional<TBrokerCondition::TLine> TBrokerCondition::AttemptFailed(const std::string& Why, bool Error,
                                                                       Clock::time_point Now, bool NameServer)
{
    if (!Down) {
        Down = true;
        DownSince = Now;
        Attempts = 0;
    }
    ++Attempts;
    // Logins that are dropped at once are one condition only while each attempt logs in.
    if (EarlyDrops >= 2) {
        // With Reason cleared, this failure is worded as a new condition even if its cause equals
        // that of the drops.
        EarlyDrops = 0;
        Reason.clear();
    } else {
        EarlyDrops = 0;
    }
    if (Why == Reason) {
        return std::nullopt;
    }
    const bool First = Reason.empty();
    Reason = Why;
    const ELevel Level = Error ? ELevel::Error : ELevel::Warning;
    if (First && NameServer) {
        return TLine{Level, Why + ", so the broker at " + BrokerName + " was not tried; trying again"};
    }
    if (First) {
        return TLine{Level, "cannot connect to the broker at " + BrokerName + ": " + Why + "; trying again"};
    }
    return TLine{Level, "still cannot connect to the broker at " + BrokerName + ", now: " + Why};
}

std::optional<TBrokerCondition::TLine> TBrokerCondition::Connected(Clock::time_point Now)
{
    if (EarlyDrops >= 2) {
        Down = false;
        Attempts = 0;
        return std::nullopt;
    }
    std::string Text = "connected to the broker at " + BrokerName;
    ELevel Level = ELevel::Info;
    if (Down && (EverConnected || Attempts > 1 || !Reason.empty())) {
        // Attempts counts failures, so the one that succeeded is added: a loss, 2 failures and a
        // login 45 s after the loss give 'again after 45 s, 3 attempts'.
        Text += (EverConnected ? " again after " : " after ") + Duration(Now - DownSince) + ", " +
                std::to_string(Attempts + 1) + (Attempts == 0 ? " attempt" : " attempts");
        Level = ELevel::Notice;
    }
    EverConnected = true;
    Down = false;
    Attempts = 0;
    Reason.clear();
    return TLine{Level, Text};
}

TBrokerCondition::TLine TBrokerCondition::Lost(const std::string& Why, Clock::time_point Now)
{
    Down = true;
    DownSince = Now;
    Attempts = 0;
    // The attempts after a loss are told only when they fail for another reason than the loss.
    Reason = Why;
    return TLine{ELevel::Warning, "lost the broker at " + BrokerName + ": " + Why + "; trying again"};
}

std::optional<TBrokerCondition::TLine> TBrokerCondition::LostEarly(const std::string& Why, Clock::time_point Now)
{
    // DroppingSince keeps the time of the first drop for Lasted, while DownSince moves on with
    // each one.
    if (EarlyDrops == 0) {
        DroppingSince = Now;
    }
    ++EarlyDrops;
    if (EarlyDrops == 1) {
        return Lost(Why, Now);
    }
    Down = true;
    DownSince = Now;
    Attempts = 0;
    Reason = Why;
    if (EarlyDrops > 2) {
        return std::nullopt;
    }
    return TLine{ELevel::Error, "the broker at " + BrokerName + " drops the connection right after the login (" + Why +
                                    "), 2 times in a row; the broker's log says why; trying again, less and less often"};
}

std::optional<TBrokerCondition::TLine> TBrokerCondition::Lasted(Clock::time_point Now)
{
    // Copied before the reset because the line still needs the count. A single drop was told as an
    // ordinary loss, whose end Connected reported, so it gets no line here.
    const unsigned Drops = EarlyDrops;
    EarlyDrops = 0;
    if (Drops < 2) {
        return std::nullopt;
    }
    return TLine{ELevel::Notice, "the broker at " + BrokerName + " keeps the connection again, after " +
                                     std::to_string(Drops) + " drops right after the login in " +
                                     Duration(Now - DroppingSince)};
}

// Fractions are cut off and the unit changes at 120: 119 s stays '119 s', 120 s is '2 min', and
// 7500 s is 125 min, so '2 h 5 min'.
std::string TBrokerCondition::Duration(Clock::duration Length)
{
    const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Length).count();
    if (Seconds < 120) {
        return std::to_string(Seconds) + " s";
    }
    const auto Minutes = Seconds / 60;
    if (Minutes < 120) {
        return std::to_string(Minutes) + " min";
    }
    return std::to_string(Minutes / 60) + " h " + std::to_string(Minutes % 60) + " min";
}
