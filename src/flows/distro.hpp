#pragma once
// Which distribution the player runs (/etc/os-release) and how a missing library is installed there.

#include <string>
#include <string_view>
#include <vector>

enum class distroFamily { unknown, debian, rhel, alt, rosa, arch, opensuse };

struct osRelease {
    std::string id;
    std::vector<std::string> idLike;
    std::string prettyName;
};

// The KEY=value lines of os-release(5), values unquoted; unknown keys and bad lines are skipped.
osRelease parseOsRelease(std::string_view text);
// /etc/os-release, else /usr/lib/os-release; an empty record when neither can be read.
osRelease readOsRelease(const std::string& etcPath = "/etc/os-release",
                        const std::string& usrPath = "/usr/lib/os-release");
// ID first, then each ID_LIKE word in order.
distroFamily familyOf(const osRelease& os);

// The command that installs every one of these libraries (sonames) on the family, or empty when the
// family is unknown or the package of one of them is not known for certain.
std::string installCommand(distroFamily family, const std::vector<std::string>& libraries);
