/*
 * Checks a parsed discovery config against tables of allowed keys and gives the complaints back as
 * text, so a test can compare them with an empty list. The switch and connectivity checks each
 * hand their own table to EntitySchemaErrors, which runs CheckKeys over the top level and the
 * nested availability, device and origin objects, then applies the rules that tie keys together.
 * Complaints gather in one vector, so a config with several faults shows them together; just a
 * config that is no object ends the check early.
 */
#pragma once

// Home Assistant's MQTT switch as its discovery takes it: the keys it knows (full names, as the
// bridge writes them), the type of each, and the values device_class may take. A key that Home
// Assistant does not know, or one of the wrong type, makes it refuse the whole config.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mqtttest {

// The shapes a value can have. Map and List stand for the outer shape alone: what is inside needs
// a CheckKeys call of its own, as EntitySchemaErrors makes for device, origin and the availability
// entries.
enum class TValueType { String, Bool, QoS, Identifiers, Map, List };

inline const std::map<std::string, TValueType>& SwitchKeys()
{
    using enum TValueType;
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::map<std::string, TValueType> Keys = {
        {"availability", List},
        {"availability_mode", String},
        {"availability_template", String},
        {"availability_topic", String},
        {"command_template", String},
        {"command_topic", String},
        {"device", Map},
        {"device_class", String},
        {"enabled_by_default", Bool},
        {"encoding", String},
        {"entity_category", String},
        {"entity_picture", String},
        {"icon", String},
        {"json_attributes_template", String},
        {"json_attributes_topic", String},
        {"name", String},
        {"object_id", String},
        {"optimistic", Bool},
        {"origin", Map},
        {"payload_available", String},
        {"payload_not_available", String},
        {"payload_off", String},
        {"payload_on", String},
        {"qos", QoS},
        {"retain", Bool},
        {"state_off", String},
        {"state_on", String},
        {"state_topic", String},
        {"unique_id", String},
        {"value_template", String},
    };
    return Keys;
}

// Home Assistant's MQTT binary_sensor (the board's connectivity sensor).
inline const std::map<std::string, TValueType>& BinarySensorKeys()
{
    using enum TValueType;
    // Unlike the switch table, this one has no command_topic, retain, optimistic or state_on: a
    // switch config checked against it yields "command_topic: unknown key".
    static const std::map<std::string, TValueType> Keys = {
        {"availability", List},
        {"availability_mode", String},
        {"availability_template", String},
        {"availability_topic", String},
        {"device", Map},
        {"device_class", String},
        {"enabled_by_default", Bool},
        {"encoding", String},
        {"entity_category", String},
        {"entity_picture", String},
        {"expire_after", QoS},
        {"force_update", Bool},
        {"icon", String},
        {"json_attributes_template", String},
        {"json_attributes_topic", String},
        {"name", String},
        {"object_id", String},
        {"off_delay", QoS},
        {"origin", Map},
        {"payload_available", String},
        {"payload_not_available", String},
        {"payload_off", String},
        {"payload_on", String},
        {"qos", QoS},
        {"state_topic", String},
        {"unique_id", String},
        {"value_template", String},
    };
    return Keys;
}

// One entry of an availability list.
inline const std::map<std::string, TValueType>& AvailabilityKeys()
{
    using enum TValueType;
    // Being listed makes a key allowed, not required; that topic must be there is checked in
    // EntitySchemaErrors.
    static const std::map<std::string, TValueType> Keys = {
        {"payload_available", String}, {"payload_not_available", String}, {"topic", String}, {"value_template", String}};
    return Keys;
}

inline const std::map<std::string, TValueType>& DeviceKeys()
{
    using enum TValueType;
    static const std::map<std::string, TValueType> Keys = {
        {"configuration_url", String}, {"connections", List}, {"hw_version", String},   {"identifiers", Identifiers},
        {"manufacturer", String},      {"model", String},     {"model_id", String},     {"name", String},
        {"serial_number", String},     {"suggested_area", String}, {"sw_version", String}, {"via_device", String},
    };
    return Keys;
}

inline const std::map<std::string, TValueType>& OriginKeys()
{
    using enum TValueType;
    static const std::map<std::string, TValueType> Keys = {
        {"name", String}, {"sw_version", String}, {"support_url", String}};
    return Keys;
}

inline bool HasType(const nlohmann::json& Value, TValueType Type)
{
    // A JSON null matches none of these types, so a key set to null is reported and not treated as
    // absent.
    switch (Type) {
    case TValueType::String:
        return Value.is_string();
    case TValueType::Bool:
        return Value.is_boolean();
    case TValueType::QoS:
        // The integer test must come first: get<int>() throws on a string or an object. It also
        // refuses 1.0 and true, which JSON keeps apart from integers.
        return Value.is_number_integer() && Value.get<int>() >= 0 && Value.get<int>() <= 2;
    case TValueType::Identifiers:
        // One identifier may stand as a plain string; a list must hold at least one entry, so []
        // counts as a wrong type.
        return Value.is_string() || (Value.is_array() && !Value.empty());
    case TValueType::Map:
        return Value.is_object();
    case TValueType::List:
        return Value.is_array();
    }
    return false;
}

// Each key of Object that Keys lacks or that has the wrong type, named under Where.
inline void CheckKeys(const nlohmann::json& Object, const std::map<std::string, TValueType>& Keys,
                      const std::string& Where, std::vector<std::string>& Errors)
{
    // Object must be a JSON object, which the callers test beforehand. Where is put straight
    // before the key and so brings its own dot: "device." and "colour" give "device.colour:
    // unknown key".
    for (const auto& [Key, Value] : Object.items()) {
        const auto Known = Keys.find(Key);
        if (Known == Keys.end()) {
            Errors.push_back(Where + Key + ": unknown key");
        } else if (!HasType(Value, Known->second)) {
            Errors.push_back(Where + Key + ": wrong type " + Value.dump());
        }
    }
}

// What makes Home Assistant refuse Config as an MQTT entity with these keys; empty when it takes it.
inline std::vector<std::string> EntitySchemaErrors(const nlohmann::json& Config,
                                                   const std::map<std::string, TValueType>& Keys)
{
    std::vector<std::string> Errors;
    if (!Config.is_object()) {
        return {"not a JSON object"};
    }
    CheckKeys(Config, Keys, "", Errors);
    if (Config.contains("availability") && Config.contains("availability_topic")) {
        Errors.push_back("availability and availability_topic together");
    }
    // Looking up a missing key in a const object with [] is undefined, hence contains() before
    // each lookup here. A value that is no list was already reported by CheckKeys and is passed
    // over.
    if (Config.contains("availability") && Config["availability"].is_array()) {
        for (const auto& Entry : Config["availability"]) {
            if (!Entry.is_object() || !Entry.contains("topic")) {
                // The entry is shown whole, as it has no topic to name it by, and its other keys
                // are not looked at.
                Errors.push_back("availability: an entry without a topic: " + Entry.dump());
            } else {
                CheckKeys(Entry, AvailabilityKeys(), "availability[].", Errors);
            }
        }
    }
    // Absent is fine. A value that is no string differs from all three words, so 1 is reported
    // twice: as a wrong type and here.
    if (Config.contains("availability_mode") &&
        (Config["availability_mode"] != "all" && Config["availability_mode"] != "any" &&
         Config["availability_mode"] != "latest")) {
        Errors.push_back("availability_mode: all, any or latest, not " + Config["availability_mode"].dump());
    }
    if (Config.contains("entity_category") && Config["entity_category"] != "diagnostic" &&
        Config["entity_category"] != "config") {
        Errors.push_back("entity_category: diagnostic or config, not " + Config["entity_category"].dump());
    }
    if (Config.contains("device") && Config["device"].is_object()) {
        CheckKeys(Config["device"], DeviceKeys(), "device.", Errors);
        // A device joins the registry only by an identifier or a connection, and only with a
        // unique_id.
        if (!Config["device"].contains("identifiers") && !Config["device"].contains("connections")) {
            Errors.push_back("device: neither identifiers nor connections");
        }
        // Asked for only when there is a device; a config without one may leave unique_id out.
        if (!Config.contains("unique_id")) {
            Errors.push_back("device without unique_id");
        }
    }
    if (Config.contains("origin") && Config["origin"].is_object()) {
        CheckKeys(Config["origin"], OriginKeys(), "origin.", Errors);
        if (!Config["origin"].contains("name")) {
            Errors.push_back("origin without name");
        }
    }
    return Errors;
}

// What makes Home Assistant refuse Config as an MQTT switch; empty when it takes it.
inline std::vector<std::string> SwitchSchemaErrors(const nlohmann::json& Config)
{
    std::vector<std::string> Errors = EntitySchemaErrors(Config, SwitchKeys());
    // The object test is repeated because EntitySchemaErrors also returns for a non-object. A
    // switch may do without a device_class.
    if (Config.is_object() && Config.contains("device_class") && Config["device_class"] != "outlet" &&
        Config["device_class"] != "switch") {
        Errors.push_back("device_class: a switch is an outlet or a switch, not " + Config["device_class"].dump());
    }
    return Errors;
}

// The same for a binary sensor of the class connectivity.
inline std::vector<std::string> ConnectivitySchemaErrors(const nlohmann::json& Config)
{
    std::vector<std::string> Errors = EntitySchemaErrors(Config, BinarySensorKeys());
    // value() throws on anything but an object, hence the test before it. A missing device_class
    // reads as "" and is reported, unlike for a switch.
    if (Config.is_object() && Config.value("device_class", "") != "connectivity") {
        Errors.push_back("device_class: not connectivity");
    }
    return Errors;
}

} // namespace mqtttest
