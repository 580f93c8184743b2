/*
 * Lists the releases and distributions a guest can be marked with, and gives each one two separate
 * spellings. The table holds a text for every enumerator, while linuxIconName maps some of them to
 * icon names. The spellings differ: opensuse has the text "Open Suse" but the icon "opensuse", so
 * neither can be derived from the other.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The release or distribution a guest is marked with; it chooses the machine's icon.
enum class OperatingSystemDistro {
    macOS,
    linux,
    goldengate,
    tahoe,
    sequoia,
    sonoma,
    ventura,
    monterey,
    ubuntu,
    debian,
    fedora,
    alpine,
    manjaro,
    opensuse,
    kali,
    nixos,
    zorin,
    popOS,
    rocky,
    unknown,
};

template <>
struct EnumTexts<OperatingSystemDistro> {
    static constexpr std::string_view kName = "OperatingSystemDistro";
    // One row for each of the 20 enumerators. A new one needs its row here and a higher count;
    // more rows than the count do not compile.
    static constexpr std::array<EnumCase<OperatingSystemDistro>, 20> kCases{{
        {OperatingSystemDistro::macOS, "macOS"},
        {OperatingSystemDistro::linux, "Linux"},
        {OperatingSystemDistro::goldengate, "Golden Gate"},
        {OperatingSystemDistro::tahoe, "Tahoe"},
        {OperatingSystemDistro::sequoia, "Sequoia"},
        {OperatingSystemDistro::sonoma, "Sonoma"},
        {OperatingSystemDistro::ventura, "Ventura"},
        {OperatingSystemDistro::monterey, "Monterey"},
        {OperatingSystemDistro::ubuntu, "Ubuntu"},
        {OperatingSystemDistro::debian, "Debian"},
        {OperatingSystemDistro::fedora, "Fedora"},
        {OperatingSystemDistro::alpine, "Alpine"},
        {OperatingSystemDistro::manjaro, "Manjaro"},
        {OperatingSystemDistro::opensuse, "Open Suse"},
        {OperatingSystemDistro::kali, "Kali"},
        {OperatingSystemDistro::nixos, "NixOS"},
        {OperatingSystemDistro::zorin, "Zorin OS"},
        {OperatingSystemDistro::popOS, "Pop!_OS"},
        {OperatingSystemDistro::rocky, "Rocky"},
        {OperatingSystemDistro::unknown, "Unknown"},
    }};
};

// The icon name of a Linux guest marked with `distro` (a macOS guest always shows "mac").
constexpr std::string_view linuxIconName(OperatingSystemDistro distro) {
    // Because of the default branch, a new distribution compiles without a case and shows the
    // generic icon until one is added.
    switch (distro) {
        case OperatingSystemDistro::ubuntu:
            return "ubuntu";
        case OperatingSystemDistro::debian:
            return "debian";
        case OperatingSystemDistro::fedora:
            return "fedora";
        case OperatingSystemDistro::alpine:
            return "alpine";
        case OperatingSystemDistro::manjaro:
            return "manjaro";
        case OperatingSystemDistro::opensuse:
            return "opensuse";
        case OperatingSystemDistro::kali:
            return "kali";
        case OperatingSystemDistro::nixos:
            return "nixos";
        case OperatingSystemDistro::popOS:
            // The only icon name here with a capital letter; keep it exact for lookups that depend
            // on case.
            return "Popos";
        case OperatingSystemDistro::rocky:
            return "rocky";
        // Takes linux, zorin, unknown and the macOS entries, which have no case of their own.
        default:
            return "linux";
    }
}

}  // namespace brennix
