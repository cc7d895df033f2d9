// The distribution from sample os-release files, and the install command each family gets.

#include "distro.hpp"

#include <gtest/gtest.h>

#include "testutil.hpp"

namespace {

// One command found on PATH, its output captured.
ChildResult runArgs(std::vector<std::string> argv) {
    ChildOptions o;
    o.argv = std::move(argv);
    // The program name is replaced by the path found on PATH before the child is started.
    o.argv[0] = findExecutable(o.argv[0]);
    return runChild(o);
}


// Samples are found from the source directory, so the tests do not depend on the directory they
// are started in.
std::string sample(const std::string& name) { return sourceDir() + "/tests/flows/os-release/" + name; }

TEST(Distro, SampleFilesGiveTheirFamily) {
    const std::pair<std::string, distroFamily> samples[] = {
        {"debian-12", distroFamily::debian},
        {"ubuntu-22.04", distroFamily::debian},
        {"linuxmint-21.3", distroFamily::debian},
        {"astra-1.7", distroFamily::debian},
        {"redos-7.3", distroFamily::rhel},
        {"rocky-9.3", distroFamily::rhel},
        {"almalinux-9.3", distroFamily::rhel},
        {"fedora-39", distroFamily::rhel},
        {"alt-10.2", distroFamily::alt},
        {"rosa-12.4", distroFamily::rosa},
        {"arch", distroFamily::arch},
        {"manjaro", distroFamily::arch},
        {"opensuse-tumbleweed", distroFamily::opensuse},
        {"opensuse-leap-15.5", distroFamily::opensuse},
        {"gentoo", distroFamily::unknown},
        {"nixos", distroFamily::unknown},
    };
    for (const auto& [file, family] : samples) {
        // The fallback path does not exist, so an unreadable sample cannot be replaced by the
        // os-release of the machine running the test.
        auto os = readOsRelease(sample(file), "/nonexistent");
        // An unread file also gives the family unknown. Without this check the gentoo and nixos
        // rows would pass with their samples missing.
        EXPECT_FALSE(os.id.empty()) << file;
        EXPECT_EQ(familyOf(os), family) << file;
    }
}

TEST(Distro, ReadingFallsBackAndToleratesOddLines) {
    TempDir dir;
    writeTextFile(dir / "usr", "ID='rocky'\n");
    EXPECT_EQ(readOsRelease(dir / "missing", dir / "usr").id, "rocky");
    EXPECT_EQ(familyOf(readOsRelease(dir / "missing", dir / "missing2")), distroFamily::unknown);

    // A comment, an empty line and a line without "=" are passed over. The ID loses its quotes and
    // the CR and is lower-cased, the padded ID_LIKE becomes a single word, and escaped quotes in
    // PRETTY_NAME are resolved.
    auto os = parseOsRelease(
        "# comment\n\nnot a pair\nID=\"Ubuntu\"\r\nID_LIKE=\"  debian   \"\nPRETTY_NAME=\"A \\\"B\\\"\"\n");
    EXPECT_EQ(os.id, "ubuntu");
    ASSERT_EQ(os.idLike.size(), 1u);
    EXPECT_EQ(os.idLike[0], "debian");
    EXPECT_EQ(os.prettyName, "A \"B\"");
    // ID decides before ID_LIKE.
    EXPECT_EQ(familyOf(parseOsRelease("ID=rosa\nID_LIKE=fedora\n")), distroFamily::rosa);
}

TEST(Distro, InstallCommands) {
    const std::vector<std::string> one = {"libXxf86vm.so.1"};
    const std::vector<std::string> two = {"libXi.so.6", "libGL.so.1"};
    EXPECT_EQ(installCommand(distroFamily::debian, one), "sudo apt install libxxf86vm1");
    // One library may need several packages: libXi.so.6 maps to libxi6, while libGL.so.1 brings
    // the three that follow it.
    EXPECT_EQ(installCommand(distroFamily::debian, two), "sudo apt install libxi6 libgl1 libglx-mesa0 libgl1-mesa-dri");
    EXPECT_EQ(installCommand(distroFamily::arch, two), "sudo pacman -S libxi libglvnd mesa");
    // The command asks for the library by its soname, not by a package name. The single quotes are
    // needed because parentheses mean something to the shell.
    EXPECT_EQ(installCommand(distroFamily::rhel, one), "sudo dnf install 'libXxf86vm.so.1()(64bit)'");
    EXPECT_EQ(installCommand(distroFamily::opensuse, one), "sudo zypper install 'libXxf86vm.so.1()(64bit)'");
    // Where the package is not known for certain there is no command: the message names the library.
    EXPECT_EQ(installCommand(distroFamily::alt, one), "");
    EXPECT_EQ(installCommand(distroFamily::rosa, one), "");
    EXPECT_EQ(installCommand(distroFamily::unknown, one), "");
    // Debian needs a known package name, so a library without one gives no command. The rhel form
    // is built from the soname itself and works for the same library.
    EXPECT_EQ(installCommand(distroFamily::debian, {"libsomething.so.4"}), "");
    EXPECT_EQ(installCommand(distroFamily::rhel, {"libsomething.so.4"}),
              "sudo dnf install 'libsomething.so.4()(64bit)'");
    // With nothing missing there is nothing to install, and the result is empty rather than a
    // command without packages.
    EXPECT_EQ(installCommand(distroFamily::debian, {}), "");
}

// Debian's column, checked against this Debian system's own package database where it can be.
TEST(Distro, DebianNamesMatchTheInstalledPackages) {
    if (!fileExists("/var/lib/dpkg/status"))
        GTEST_SKIP() << "not a Debian system";
    const std::pair<std::string, std::string> rows[] = {
        {"libX11.so.6", "libx11-6"},      {"libXext.so.6", "libxext6"},       {"libXcursor.so.1", "libxcursor1"},
        {"libXrandr.so.2", "libxrandr2"}, {"libXxf86vm.so.1", "libxxf86vm1"}, {"libXi.so.6", "libxi6"},
        {"libXtst.so.6", "libxtst6"},     {"libXrender.so.1", "libxrender1"},
    };
    for (const auto& [lib, package] : rows) {
        const std::string path = "/usr/lib/x86_64-linux-gnu/" + lib;
        // Libraries that are not installed here have no owner to ask for, so their rows are passed
        // over.
        if (!fileExists(path))
            continue;
        auto r = runArgs({"dpkg", "-S", path});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        // dpkg -S answers in the form "libx11-6:amd64: /usr/lib/...", so the text before the first
        // colon is the package name.
        EXPECT_EQ(r.out.substr(0, r.out.find(':')), package) << lib;
        // Ties the launcher's own table to the same row, so a wrong name fails on one side or the
        // other.
        EXPECT_EQ(installCommand(distroFamily::debian, {lib}), "sudo apt install " + package);
    }
}

} // namespace
