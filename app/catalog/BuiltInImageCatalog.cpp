// The built-in rows of both image catalogs and the addresses the distributions publish for
// their installer images.

#include <array>
#include <mutex>

#include "catalog/ImageCatalog.h"

namespace brennix {

namespace {

// The views own no text, so whatever they point at must outlive the row. The table below fills
// them with string literals, which last as long as the program; a view of a temporary std::string
// would dangle.
struct LinuxRow {
    std::string_view alias;
    std::string_view name;
    std::string_view shortName;
    std::string_view fileStem;  // the file name without "_<architecture>.iso"
    // Does not identify a row: "ubuntu" and "ubuntu-server" share one distro. Lookups go by the
    // alias, which therefore has to be unique in the table.
    OperatingSystemDistro distro;
    // The rows below write its texts in a fixed order: x86 image, x86 checksum list, Arm image,
    // Arm checksum list. Keep that order in a new row, since the texts are told apart by position
    // alone.
    PublishedImage published;
};

// Each address is the distribution's own download address of the row's release, image kind and
// architecture; beside it the SHA-256 list published for it (none where the list names the
// image under another name than the address's last component, as for rolling "latest" links).
const std::array<LinuxRow, 11>& linuxRows() {
    // Built on the first call, which the language makes thread-safe for a local static, and never
    // changed afterwards, so the reference returned stays valid. The length is written by hand: a
    // twelfth row does not compile until it is raised, while removing a row without lowering it
    // leaves a blank row at the end that the loops below would treat as a real one.
    static const std::array<LinuxRow, 11> rows{{
        {"ubuntu",
         "Ubuntu 26.04 LTS",
         "Ubuntu",
         "Ubuntu_26.04",
         OperatingSystemDistro::ubuntu,
         {"https://releases.ubuntu.com/26.04/ubuntu-26.04-desktop-amd64.iso",
          "https://releases.ubuntu.com/26.04/SHA256SUMS",
          "https://cdimage.ubuntu.com/releases/26.04/release/ubuntu-26.04-desktop-arm64.iso",
          "https://cdimage.ubuntu.com/releases/26.04/release/SHA256SUMS"}},
        {"ubuntu-server",
         "Ubuntu Server 26.04 LTS",
         "Ubuntu Server",
         "Ubuntu_Server_26.04",
         OperatingSystemDistro::ubuntu,
         {"https://releases.ubuntu.com/26.04/ubuntu-26.04-live-server-amd64.iso",
          "https://releases.ubuntu.com/26.04/SHA256SUMS",
          "https://cdimage.ubuntu.com/releases/26.04/release/ubuntu-26.04-live-server-arm64.iso",
          "https://cdimage.ubuntu.com/releases/26.04/release/SHA256SUMS"}},
        {"fedora",
         "Fedora 44 Workstation",
         "Fedora",
         "Fedora_44",
         OperatingSystemDistro::fedora,
         {"https://download.fedoraproject.org/pub/fedora/linux/releases/44/Workstation/x86_64/"
          "iso/Fedora-Workstation-Live-44-1.7.x86_64.iso",
          "https://download.fedoraproject.org/pub/fedora/linux/releases/44/Workstation/x86_64/"
          "iso/Fedora-Workstation-44-1.7-x86_64-CHECKSUM",
          "https://download.fedoraproject.org/pub/fedora/linux/releases/44/Workstation/aarch64/"
          "iso/Fedora-Workstation-Live-44-1.7.aarch64.iso",
          "https://download.fedoraproject.org/pub/fedora/linux/releases/44/Workstation/aarch64/"
          "iso/Fedora-Workstation-44-1.7-aarch64-CHECKSUM"}},
        {"opensuse-leap",
         "openSUSE Leap 16.0",
         "openSUSE Leap",
         "openSUSE_Leap_16.0",
         OperatingSystemDistro::opensuse,
         {"https://download.opensuse.org/distribution/leap/16.0/offline/"
          "Leap-16.0-offline-installer-x86_64.install.iso",
          "https://download.opensuse.org/distribution/leap/16.0/offline/"
          "Leap-16.0-offline-installer-x86_64.install.iso.sha256",
          "https://download.opensuse.org/distribution/leap/16.0/offline/"
          "Leap-16.0-offline-installer-aarch64.install.iso",
          "https://download.opensuse.org/distribution/leap/16.0/offline/"
          "Leap-16.0-offline-installer-aarch64.install.iso.sha256"}},
        {"opensuse-tumbleweed",
         "openSUSE Tumbleweed",
         "openSUSE TW",
         "openSUSE_Tumbleweed",
         OperatingSystemDistro::opensuse,
         {"https://download.opensuse.org/tumbleweed/iso/openSUSE-Tumbleweed-DVD-x86_64-Current.iso",
          "",
          "https://download.opensuse.org/ports/aarch64/tumbleweed/iso/"
          "openSUSE-Tumbleweed-DVD-aarch64-Current.iso",
          ""}},
        {"alpine",
         "Alpine 3.23.4",
         "Alpine",
         "Alpine_3.23.4",
         OperatingSystemDistro::alpine,
         {"https://dl-cdn.alpinelinux.org/alpine/v3.23/releases/x86_64/"
          "alpine-standard-3.23.4-x86_64.iso",
          "https://dl-cdn.alpinelinux.org/alpine/v3.23/releases/x86_64/"
          "alpine-standard-3.23.4-x86_64.iso.sha256",
          "https://dl-cdn.alpinelinux.org/alpine/v3.23/releases/aarch64/"
          "alpine-standard-3.23.4-aarch64.iso",
          "https://dl-cdn.alpinelinux.org/alpine/v3.23/releases/aarch64/"
          "alpine-standard-3.23.4-aarch64.iso.sha256"}},
        {"kali",
         "Kali 2026.1",
         "Kali",
         "Kali_2026.1",
         OperatingSystemDistro::kali,
         {"https://cdimage.kali.org/kali-2026.1/kali-linux-2026.1-installer-amd64.iso",
          "https://cdimage.kali.org/kali-2026.1/SHA256SUMS",
          "https://cdimage.kali.org/kali-2026.1/kali-linux-2026.1-installer-arm64.iso",
          "https://cdimage.kali.org/kali-2026.1/SHA256SUMS"}},
        {"popos",
         "Pop!_OS 24.04",
         "Pop!_OS",
         "PopOS_24.04",
         OperatingSystemDistro::popOS,
         {"https://iso.pop-os.org/24.04/amd64/generic/21/pop-os_24.04_amd64_generic_21.iso", "",
          "https://iso.pop-os.org/24.04/arm64/generic/21/pop-os_24.04_arm64_generic_21.iso", ""}},
        {"debian",
         "Debian 13.5.0",
         "Debian",
         "Debian_13.5.0",
         OperatingSystemDistro::debian,
         {"https://cdimage.debian.org/debian-cd/13.5.0/amd64/iso-dvd/debian-13.5.0-amd64-DVD-1.iso",
          "https://cdimage.debian.org/debian-cd/13.5.0/amd64/iso-dvd/SHA256SUMS",
          "https://cdimage.debian.org/debian-cd/13.5.0/arm64/iso-dvd/debian-13.5.0-arm64-DVD-1.iso",
          "https://cdimage.debian.org/debian-cd/13.5.0/arm64/iso-dvd/SHA256SUMS"}},
        {"nixos",
         "NixOS 26.05",
         "NixOS",
         "NixOS_26.05",
         OperatingSystemDistro::nixos,
         {"https://channels.nixos.org/nixos-26.05/latest-nixos-graphical-x86_64-linux.iso", "",
          "https://channels.nixos.org/nixos-26.05/latest-nixos-graphical-aarch64-linux.iso", ""}},
        {"rocky",
         "Rocky 10.2",
         "Rocky",
         "Rocky_10.2",
         OperatingSystemDistro::rocky,
         {"https://download.rockylinux.org/pub/rocky/10/isos/x86_64/Rocky-10.2-x86_64-minimal.iso",
          "https://download.rockylinux.org/pub/rocky/10/isos/x86_64/CHECKSUM",
          "https://download.rockylinux.org/pub/rocky/10/isos/aarch64/"
          "Rocky-10.2-aarch64-minimal.iso",
          "https://download.rockylinux.org/pub/rocky/10/isos/aarch64/CHECKSUM"}},
    }};
    return rows;
}

// Settled at compile time. Any architecture text other than "arm64" selects the x86 addresses,
// while builtIn puts the text itself into the file name, so a further architecture needs its own
// branch here and in the code that uses this flag.
constexpr bool kArmBuild = kImageArchitecture == "arm64";

// Builds a fresh list on each call; builtIn calls it once and keeps the result.
std::vector<ImageCatalogEntry> makeMacOSRows() {
    // Sets five fields and leaves the others as a new ImageCatalogEntry has them, downloadURL
    // among them.
    const auto row = [](const char* alias, const char* name, const char* shortName,
                        const char* fileName, OperatingSystemDistro distro) {
        ImageCatalogEntry entry;
        entry.alias = alias;
        entry.name = name;
        entry.shortName = shortName;
        entry.fileName = fileName;
        entry.distro = distro;
        return entry;
    };
    // Restore images install macOS guests only, which this host cannot run: the rows carry no
    // address.
    return {
        row("latest", "Latest Supported", "Latest", "RestoreImage.ipsw",
            OperatingSystemDistro::tahoe),
        row("goldengate", "Golden Gate (27.0 Beta2)", "Golden Gate", "GoldenGate_27.0_Beta2.ipsw",
            OperatingSystemDistro::goldengate),
        row("tahoe", "Tahoe (26.5.1)", "Tahoe", "Tahoe_26.5.1.ipsw", OperatingSystemDistro::tahoe),
        row("sequoia", "Sequoia (15.6.1)", "Sequoia", "Sequoia_15.6.1.ipsw",
            OperatingSystemDistro::sequoia),
        row("sonoma", "Sonoma (14.6.1)", "Sonoma", "Sonoma_14.6.1.ipsw",
            OperatingSystemDistro::sonoma),
        row("ventura", "Ventura (13.6)", "Ventura", "Ventura_13.6.ipsw",
            OperatingSystemDistro::ventura),
        row("monterey", "Monterey (12.6.1)", "Monterey", "Monterey_12.6.1.ipsw",
            OperatingSystemDistro::monterey),
    };
}

}  // namespace

// Returns the rows by value in table order, so a caller may change its list without touching the
// tables. A kind other than macOSRestoreImages gets the Linux rows.
std::vector<ImageCatalogEntry> ImageCatalog::builtIn(ImageCatalogKind kind) {
    if (kind == ImageCatalogKind::macOSRestoreImages) {
        // Threads that arrive during the first call wait in call_once until the list is filled;
        // from then on it is only read, so copying it needs no lock. Should building it throw, the
        // flag stays unset and the next call tries again.
        static std::once_flag once;
        static std::vector<ImageCatalogEntry> rows;
        std::call_once(once, [] { rows = makeMacOSRows(); });
        // Copies the list: a static variable is not moved from on return, so later calls still
        // find it filled.
        return rows;
    }
    // Unlike the macOS list, this one is put together anew on each call, from the shared table.
    std::vector<ImageCatalogEntry> rows;
    for (const auto& row : linuxRows()) {
        ImageCatalogEntry entry;
        entry.alias = row.alias;
        entry.name = row.name;
        entry.shortName = row.shortName;
        // The views become strings first because a string and a string_view cannot be joined with
        // "+" before C++26. With the architecture "arm64", the stem "Ubuntu_26.04" gives
        // "Ubuntu_26.04_arm64.iso".
        entry.fileName = std::string(row.fileStem) + "_" + std::string(kImageArchitecture) + ".iso";
        // Has to choose the same architecture as the file name above, or an image would be stored
        // under the name of the other one.
        entry.downloadURL = std::string(kArmBuild ? row.published.armURL : row.published.x86URL);
        entry.distro = row.distro;
        rows.push_back(std::move(entry));
    }
    return rows;
}

// Gives the addresses of both architectures, whichever one this build is for. Item i belongs to
// row i of the Linux table, and so to item i of the Linux list from builtIn; the items carry no
// alias, so position is the link between them.
const std::vector<PublishedImage>& ImageCatalog::publishedLinuxImages() {
    // The lambda runs once, on the first call, and the finished list stays constant, so callers
    // may keep the reference.
    static const std::vector<PublishedImage> images = [] {
        std::vector<PublishedImage> list;
        for (const auto& row : linuxRows()) list.push_back(row.published);
        return list;
    }();
    return images;
}

// Finds the row by exact alias, so "kali" matches and "Kali" does not. An unknown alias and a row
// without a list both give none, and the caller cannot tell them apart. The address is for this
// build's architecture, to match the image address that builtIn hands out.
std::optional<std::string> ImageCatalog::checksumListURL(const std::string& alias) {
    for (const auto& row : linuxRows()) {
        if (row.alias != alias) continue;
        const std::string_view list =
            kArmBuild ? row.published.armChecksumListURL : row.published.x86ChecksumListURL;
        // An empty text in the table stands for "no list" and is turned into none here, so callers
        // need not test for an empty address.
        if (list.empty()) return std::nullopt;
        return std::string(list);
    }
    return std::nullopt;
}

}  // namespace brennix
