/*
 * Wraps one libmosquitto client: the constructor configures it, Start begins connecting and
 * launches the library's network thread, and Stop ends both. The library calls back into static
 * functions, which find their object through the this pointer given to mosquitto_new and pass the
 * event to the matching handler if one is set. PublishAndWait and OnPublish meet on different
 * threads, so the id and flag they share are guarded by AckMutex.
 */
#include "mqtt/MqttClient.h"

#include <mosquitto.h>

#include <stdexcept>

namespace {

// MQTT lets the broker give up on a client after one and a half intervals of silence, here 45 s;
// it then publishes the last will.
constexpr int KEEPALIVE_S = 30;
constexpr unsigned RECONNECT_FIRST_S = 1;
constexpr unsigned RECONNECT_MAX_S = 30;
constexpr int QOS = 1;

void Check(int Code, const std::string& What)
{
    if (Code != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(What + ": " + mosquitto_strerror(Code));
    }
}

} // namespace

TMqttLibrary::TMqttLibrary()
{
    mosquitto_lib_init();
}

TMqttLibrary::~TMqttLibrary()
{
    mosquitto_lib_cleanup();
}

// The library argument is not read; it makes the caller create a TMqttLibrary first.
TMqttClient::TMqttClient(const TMqttLibrary&, const TMqttSettings& Settings_, TMqttHandlers Handlers_)
    : Settings(Settings_), Handlers(std::move(Handlers_))
{
    // No client id: the library makes a random one, which a clean session allows.
    Client = mosquitto_new(nullptr, true, this);
    if (Client == nullptr) {
        throw std::runtime_error("cannot create an MQTT client: out of memory");
    }
    // An object whose constructor throws gets no destructor call, so a failed setting must free
    // the client here.
    try {
        Check(mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "MQTT protocol version");
        if (!Settings.User.empty()) {
            Check(mosquitto_username_pw_set(Client, Settings.User.c_str(),
                                            Settings.Password.empty() ? nullptr : Settings.Password.c_str()),
                  "MQTT user name");
        }
        // The library keeps its own copy.
        std::fill(Settings.Password.begin(), Settings.Password.end(), '\0');
        Settings.Password.clear();
        if (!Settings.CaFile.empty()) {
            // The null arguments mean no client certificate or key: the broker proves itself
            // against CaFile, the bridge by user name and password if set.
            Check(mosquitto_tls_set(Client, Settings.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                  "TLS with the certificate authorities in " + Settings.CaFile);
        }
        // The will travels inside the connection request, so it has to be set before Start.
        Check(mosquitto_will_set(Client, Settings.WillTopic.c_str(), static_cast<int>(Settings.WillPayload.size()),
                                 Settings.WillPayload.data(), QOS, true),
              "MQTT last will");
        Check(mosquitto_reconnect_delay_set(Client, RECONNECT_FIRST_S, RECONNECT_MAX_S, true), "MQTT reconnect delay");
    } catch (...) {
        mosquitto_destroy(Client);
        throw;
    }
    mosquitto_connect_callback_set(Client, &TMqttClient::OnConnect);
    mosquitto_disconnect_callback_set(Client, &TMqttClient::OnDisconnect);
    mosquitto_message_callback_set(Client, &TMqttClient::OnMessage);
    mosquitto_publish_callback_set(Client, &TMqttClient::OnPublish);
    mosquitto_log_callback_set(Client, &TMqttClient::OnLog);
}

TMqttClient::~TMqttClient()
{
    // The network thread uses Client and the handlers, so it must have ended before either is
    // destroyed.
    Stop();
    mosquitto_destroy(Client);
}

void TMqttClient::Start()
{
    // A first attempt that fails at once (no such host, nothing listening) is reported and left
    // to the network thread, which keeps trying as after a lost connection.
    const int Code = mosquitto_connect_async(Client, Settings.Host.c_str(), Settings.Port, KEEPALIVE_S);
    // This report runs on the caller's thread, before the network thread is started.
    if (Code != MOSQ_ERR_SUCCESS && Handlers.Failed) {
        Handlers.Failed(mosquitto_strerror(Code));
    }
    Check(mosquitto_loop_start(Client), "MQTT network thread");
    Started = true;
}

bool TMqttClient::Publish(const std::string& Topic, const std::string& Payload, bool Retain)
{
    // True means the library accepted the message, not that the broker has it; PublishAndWait
    // tells that.
    return mosquitto_publish(Client, nullptr, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), QOS,
                             Retain) == MOSQ_ERR_SUCCESS;
}

bool TMqttClient::PublishAndWait(const std::string& Topic, const std::string& Payload, bool Retain,
                                 std::chrono::milliseconds Limit)
{
    // Held across the publish, so that an acknowledgement arriving at once finds its id set.
    std::unique_lock<std::mutex> Lock(AckMutex);
    int Id = 0;
    if (mosquitto_publish(Client, &Id, Topic.c_str(), static_cast<int>(Payload.size()), Payload.data(), QOS,
                          Retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    AwaitedId = Id;
    AwaitedAcked = false;
    // Waiting releases AckMutex, which lets OnPublish in. False after Limit leaves delivery open,
    // as the acknowledgement may still come. Called from a handler, this would only time out: the
    // thread that brings acknowledgements would be the one waiting.
    return Acked.wait_for(Lock, Limit, [this] { return AwaitedAcked; });
}

bool TMqttClient::Subscribe(const std::string& Filter)
{
    // A clean session forgets subscriptions, so this has to be repeated after each reconnection.
    return mosquitto_subscribe(Client, nullptr, Filter.c_str(), QOS) == MOSQ_ERR_SUCCESS;
}

void TMqttClient::Stop()
{
    if (!Started) {
        return;
    }
    Started = false;
    // The disconnect must come first: loop_stop without force waits for the network thread, which
    // ends on it. An orderly disconnect also makes the broker discard the last will, so any
    // offline message has to be published before Stop.
    mosquitto_disconnect(Client);
    mosquitto_loop_stop(Client, false);
}

void TMqttClient::OnConnect(mosquitto*, void* Self, int Code)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (Code == 0) {
        if (This.Handlers.Connected) {
            This.Handlers.Connected();
        }
    } else if (This.Handlers.Failed) {
        // Code is the broker's answer here, not a library error, hence the different text lookup.
        This.Handlers.Failed(std::string("the broker refused the connection: ") + mosquitto_connack_string(Code));
    }
}

void TMqttClient::OnDisconnect(mosquitto*, void* Self, int Code)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (This.Handlers.Disconnected) {
        This.Handlers.Disconnected(Code == 0 ? std::string() : std::string(mosquitto_strerror(Code)));
    }
}

void TMqttClient::OnMessage(mosquitto*, void* Self, const mosquitto_message* Message)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if (!This.Handlers.Message || Message == nullptr || Message->topic == nullptr) {
        return;
    }
    // The library frees Message after the callback. The payload has no terminating zero and may
    // hold zero bytes, so its length decides what is copied.
    TMqttMessage Copy;
    Copy.Topic = Message->topic;
    if (Message->payload != nullptr && Message->payloadlen > 0) {
        Copy.Payload.assign(static_cast<const char*>(Message->payload), static_cast<size_t>(Message->payloadlen));
    }
    Copy.Retained = Message->retain;
    This.Handlers.Message(Copy);
}

void TMqttClient::OnPublish(mosquitto*, void* Self, int MessageId)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    std::lock_guard<std::mutex> Lock(This.AckMutex);
    // Plain Publish calls are acknowledged here too; comparing ids keeps them from ending the
    // wait.
    if (MessageId == This.AwaitedId) {
        This.AwaitedAcked = true;
        This.Acked.notify_all();
    }
}

void TMqttClient::OnLog(mosquitto*, void* Self, int Level, const char* Text)
{
    auto& This = *static_cast<TMqttClient*>(Self);
    if ((Level & MOSQ_LOG_ERR) != 0 && Text != nullptr && This.Handlers.Failed) {
        This.Handlers.Failed(Text);
    }
}
