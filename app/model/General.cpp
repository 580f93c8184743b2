/*
 * Turns a General into a JSON object and back. Writing emits every key, while reading goes through
 * JSONObjectReader and supplies a default for each absent one; a value of the wrong type still
 * throws. The fields are read into a local record that is assigned last, so a failed read leaves
 * the caller's record as it was.
 */
#include "model/General.h"

#include "model/JSONObjectReader.h"

namespace brennix {

General General::initDefault() {
    General general;
    general.id = common::UUID::random();
    general.name = "VirtualMachine";
    return general;
}

void to_json(nlohmann::json& json, const General& general) {
    json = nlohmann::json::object();
    json["id"] = general.id.toString();
    json["name"] = general.name;
    json["descr"] = general.descr;
    json["os"] = general.os;
    json["headless"] = general.headless;
    json["fullScreen"] = general.fullScreen;
    json["nestedVirt"] = general.nestedVirt;
    json["entropy"] = general.entropy;
    json["distro"] = general.distro;
}

void from_json(const nlohmann::json& json, General& general) {
    const JSONObjectReader reader(json);
    General result;
    // With no stored id, two reads of the same text give different ids, so the two records compare
    // unequal.
    result.id = reader.valueOrElse<common::UUID>("id", common::UUID::random);
    result.name = reader.value<ConfigText>("name", "Virtual Machine");
    result.descr = reader.value<ConfigText>("descr", "Notes");
    result.os = reader.value("os", OperatingSystem::linux);
    result.headless = reader.value("headless", false);
    result.fullScreen = reader.value("fullScreen", false);
    result.nestedVirt = reader.value("nestedVirt", false);
    result.entropy = reader.value("entropy", true);
    // Needs result.os from above. A stored distro is taken as it is, even when it does not match
    // os.
    result.distro =
        reader.value("distro", result.os == OperatingSystem::linux ? OperatingSystemDistro::linux
                                                                   : OperatingSystemDistro::macOS);
    general = std::move(result);
}

}  // namespace brennix
