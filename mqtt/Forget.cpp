#include "mqtt/Forget.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "mqtt/Topics.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole of it, the attempts at the broker included (the client's first few: 1, 2, 4 and 8 s
// apart).
constexpr auto FORGET_LIMIT = 20s;
// The broker sends what it retains for a filter right after granting it: once this long passes
// without one more, it has sent them all.
constexpr auto QUIET = 1s;

class TForget {
public:
    TForget(const TMqttLibrary& Library, const TBridgeOptions& Options, const std::string& Password)
        : Base(Options.TopicPrefix + "/" + Options.UID + "/"), Availability(Base + "availability"),
          DiscoveryBase(Options.DiscoveryPrefix + "/"), ObjectPrefix("plonder_" + Options.UID + "_"),
          Board(Options.UID), BrokerName(Options.MqttHost + ":" + std::to_string(Options.MqttPort)),
          Client(Library, Settings(Options, Password),
                 TMqttHandlers{[this] { Connected(); }, [this](int Id, bool Granted) { Subscribed(Id, Granted); },
                               [this](const TMqttMessage& Message) { this->Message(Message); }, [this] { Tick(); },
                               // A lost connection starts it over at the next (Connected).
                               nullptr})
    {
    }

    std::vector<std::string> Run()
    {
        Client.Start();
        {
            std::unique_lock<std::mutex> Lock(Mutex);
            Changed.wait_for(Lock, FORGET_LIMIT, [this] { return Finished; });
        }
        Client.Stop(std::string(), std::string(), 0ms);
        // The network thread has ended: what it kept is ours to read now.
        if (!Finished) {
            throw EForgetFailed(Unfinished());
        }
        if (!Failure.empty()) {
            if (Served) {
                throw EBoardServed(Failure);
            }
            throw EForgetFailed(Failure);
        }
        return {Found.begin(), Found.end()};
    }

private:
    enum class EPhase { Connecting, Subscribing, Collecting, Clearing, Done };

    static TMqttSettings Settings(const TBridgeOptions& Options, const std::string& Password)
    {
        TMqttSettings Settings;
        Settings.Host = Options.MqttHost;
        Settings.Port = Options.MqttPort;
        Settings.User = Options.MqttUser;
        Settings.Password = Password;
        Settings.CaFile = Options.MqttCaFile;
        // No will: a connection lost here must not make the availability retained again.
        return Settings;
    }

    // The board's own: below P/U/, or a discovery config (D/component/[node/]object/config) one of
    // whose levels is the board's object id or node id.
    bool IsBoards(const std::string& Topic) const
    {
        if (Topic.rfind(Base, 0) == 0) {
            return true;
        }
        const std::string Suffix = "/config";
        if (Topic.rfind(DiscoveryBase, 0) != 0 || Topic.size() < DiscoveryBase.size() + Suffix.size() ||
            Topic.compare(Topic.size() - Suffix.size(), Suffix.size(), Suffix) != 0) {
            return false;
        }
        const std::string Levels = "/" + Topic.substr(DiscoveryBase.size());
        return Levels.find("/" + ObjectPrefix) != std::string::npos;
    }

    // The network thread from here on.
    void Connected()
    {
        // Again after a lost connection: everything is looked at afresh.
        Found.clear();
        Clearing.clear();
        Phase = EPhase::Subscribing;
        Subscriptions.clear();
        Filters.clear();
        for (const std::string& Filter : {Base + "#", DiscoveryBase + "#"}) {
            if (const auto Id = Client.Subscribe(Filter)) {
                Subscriptions.push_back(*Id);
                Filters.push_back(Filter);
            }
        }
    }

    void Subscribed(int Id, bool Granted)
    {
        const auto At = std::find(Subscriptions.begin(), Subscriptions.end(), Id);
        if (Phase != EPhase::Subscribing || At == Subscriptions.end()) {
            return;
        }
        const auto Index = At - Subscriptions.begin();
        if (!Granted) {
            Finish("the broker at " + BrokerName + " refused the subscription to " +
                   Filters[static_cast<size_t>(Index)] + ", which --forget needs to see what it keeps for the board " +
                   Board);
            return;
        }
        Subscriptions.erase(At);
        Filters.erase(Filters.begin() + Index);
        if (Subscriptions.empty()) {
            Phase = EPhase::Collecting;
            LastRetained = Clock::now();
        }
    }

    void Message(const TMqttMessage& Message)
    {
        if (!IsBoards(Message.Topic)) {
            return;
        }
        if ((Phase == EPhase::Subscribing || Phase == EPhase::Collecting) && Message.Retained &&
            !Message.Payload.empty()) {
            if (Message.Topic == Availability && Message.Payload == PAYLOAD_ONLINE) {
                Served = true;
                Finish(Availability + " says online: a bridge serves the board " + Board +
                       " and would publish everything again; stop it first (systemctl stop plonder-mqtt)");
                return;
            }
            Found.insert(Message.Topic);
            LastRetained = Clock::now();
        } else if (Phase == EPhase::Clearing && !Message.Retained && Message.Payload.empty() &&
                   Clearing.erase(Message.Topic) > 0 && Clearing.empty()) {
            Finish(std::string());
        }
    }

    void Tick()
    {
        if (Phase != EPhase::Collecting || Clock::now() - LastRetained < QUIET) {
            return;
        }
        if (Found.empty()) {
            Finish(std::string());
            return;
        }
        Phase = EPhase::Clearing;
        Clearing = Found;
        for (const auto& Topic : Found) {
            Client.Publish(Topic, std::string(), true);
        }
    }

    void Finish(const std::string& Why)
    {
        Phase = EPhase::Done;
        Failure = Why;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Finished = true;
        }
        Changed.notify_all();
    }

    std::string Unfinished() const
    {
        switch (Phase) {
        case EPhase::Connecting:
            return "no connection to the broker at " + BrokerName + " within " +
                   std::to_string(FORGET_LIMIT.count()) + " s";
        case EPhase::Subscribing:
            return "the broker at " + BrokerName + " did not answer the subscriptions within " +
                   std::to_string(FORGET_LIMIT.count()) + " s";
        default: {
            std::string Text = "the broker at " + BrokerName + " did not clear " + std::to_string(Clearing.size()) +
                               " of " + std::to_string(Found.size()) + " retained messages within " +
                               std::to_string(FORGET_LIMIT.count()) +
                               " s (does its access control list let the user write them?):";
            for (const auto& Topic : Clearing) {
                Text += " " + Topic;
            }
            return Text;
        }
        }
    }

    const std::string Base;
    const std::string Availability;
    const std::string DiscoveryBase;
    const std::string ObjectPrefix;
    const std::string Board;
    const std::string BrokerName;

    // The network thread's own until Run has stopped the client.
    EPhase Phase = EPhase::Connecting;
    std::vector<int> Subscriptions;
    std::vector<std::string> Filters;
    Clock::time_point LastRetained;
    std::set<std::string> Found;
    std::set<std::string> Clearing;
    std::string Failure;
    bool Served = false;

    // Guards Finished, for the thread in Run.
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Finished = false;

    // Last: destroyed first, so that its thread has ended before anything it uses goes.
    TMqttClient Client;
};

} // namespace

std::vector<std::string> ForgetBoard(const TMqttLibrary& Library, const TBridgeOptions& Options,
                                     const std::string& Password)
{
    return TForget(Library, Options, Password).Run();
}
