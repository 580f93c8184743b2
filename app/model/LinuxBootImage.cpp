/*
 * Builds the default boot files and converts the set to and from JSON. Each file is a nested Path
 * object converted by its own functions, so an error inside one is reported below its key, such as
 * kernel.
 */
#include "model/LinuxBootImage.h"

#include "model/JSONObjectReader.h"

namespace brennix {

LinuxBootImage LinuxBootImage::initDefault() {
    LinuxBootImage image;
    image.kernel = Path::initDefault("Kernel", CDInterface::virtio);
    image.ramdisk = Path::initDefault("RamDisk", CDInterface::virtio);
    image.rootfs = Path::initDefault("RootFs", CDInterface::virtio);
    return image;
}

void to_json(nlohmann::json& json, const LinuxBootImage& image) {
    json = nlohmann::json::object();
    json["kernel"] = image.kernel;
    json["ramdisk"] = image.ramdisk;
    json["rootfs"] = image.rootfs;
    json["bootArguments"] = image.bootArguments;
}

void from_json(const nlohmann::json& json, LinuxBootImage& image) {
    const JSONObjectReader reader(json);
    LinuxBootImage result;
    result.kernel = reader.required<Path>("kernel");
    result.ramdisk = reader.required<Path>("ramdisk");
    result.rootfs = reader.required<Path>("rootfs");
    // Required only means that the key holds text; an empty string, meaning no arguments, passes.
    result.bootArguments = reader.required<ConfigText>("bootArguments");
    image = std::move(result);
}

}  // namespace brennix
