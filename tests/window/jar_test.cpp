// The archive the launcher carries: exactly the listed entries, all deflated, Java 8 class files, the
// manifest naming LauncherUI, and five square icons of the right kinds.

#include <gtest/gtest.h>

#include <unzip.h>

#include "gui_support.hpp"
#include "uijar.hpp"

namespace {

struct Entry {
    std::string name;
    int method = -1;
    std::string data;
};

// Every entry of the embedded archive, in archive order, read back with minizip.
std::vector<Entry> entries(const TempDir& tmp) {
    std::string path = tmp / "launcher-ui.jar";
    writeTextFile(path, std::string(embeddedUIJar()));
    std::vector<Entry> out;
    unzFile zip = unzOpen64(path.c_str());
    if (!zip)
        return out;
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[512];
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        Entry e{name, static_cast<int>(info.compression_method), {}};
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            e.data.resize(info.uncompressed_size);
            int n = unzReadCurrentFile(zip, e.data.data(), static_cast<unsigned>(e.data.size()));
            e.data.resize(n < 0 ? 0 : static_cast<size_t>(n));
            // A CRC mismatch shows up here.
            if (unzCloseCurrentFile(zip) != UNZ_OK)
                e.data = "<damaged>";
        }
        out.push_back(std::move(e));
    }
    unzClose(zip);
    return out;
}

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
        (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

}  // namespace

TEST(JarTest, HoldsExactlyTheListedEntriesAllDeflated) {
    TempDir tmp;
    auto all = entries(tmp);
    std::set<std::string> names;
    for (auto& e : all) {
        names.insert(e.name);
        EXPECT_EQ(e.method, Z_DEFLATED) << e.name;
        EXPECT_NE(e.data, "<damaged>") << e.name;
    }
    EXPECT_EQ(names.size(), all.size()) << "an entry is listed twice";
    const std::set<std::string> expected = {
        "META-INF/MANIFEST.MF",
        "LauncherUI.class",
        "LauncherUI$1.class",
        "LauncherUI$FlatBar.class",
        "LauncherUI$FlatButton.class",
        "Icons.class",
        "TarnwickBoot.class",
        "TarnwickBoot$1.class",
        "TarnwickBoot$1$1.class",
        "icon-16.png",
        "icon-32.png",
        "icon-48.png",
        "icon-128.png",
        "icon-256.png",
    };
    EXPECT_EQ(names, expected);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().name, "META-INF/MANIFEST.MF");  // where jar readers look for it first
}

TEST(JarTest, ClassesAreJava8ClassFiles) {
    TempDir tmp;
    int classes = 0;
    for (auto& e : entries(tmp)) {
        if (!e.name.ends_with(".class"))
            continue;
        ++classes;
        SCOPED_TRACE(e.name);
        ASSERT_GE(e.data.size(), 8u);
        EXPECT_EQ(be32(e.data, 0), 0xCAFEBABEu);
        EXPECT_EQ(uint8_t(e.data[6]) << 8 | uint8_t(e.data[7]), 52);  // major version: Java 8
    }
    EXPECT_EQ(classes, 8);
}

TEST(JarTest, ManifestNamesTheWindowProgram) {
    TempDir tmp;
    std::string manifest;
    for (auto& e : entries(tmp))
        if (e.name == "META-INF/MANIFEST.MF")
            manifest = e.data;
    EXPECT_EQ(manifest.rfind("Manifest-Version: 1.0\r\n", 0) == 0 || manifest.rfind("Manifest-Version: 1.0\n", 0) == 0,
              true)
        << manifest;
    EXPECT_NE(manifest.find("\nMain-Class: LauncherUI\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\nCreated-By: "), std::string::npos) << manifest;

    // And Java agrees: "java -jar" starts LauncherUI, which at the end of its (empty) input ends with 0.
    ChildOptions o;
    o.argv = {gui::javaPath(), "-jar", tmp / "launcher-ui.jar"};
    o.env["DISPLAY"] = gui::ensureDisplay();
    o.stdinPath = "/dev/null";
    auto r = runChild(o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(JarTest, IconsAreSquarePngsOfTheirSizeAndKind) {
    struct Icon {
        std::string name;
        uint32_t size;
        int colourType;  // 3: palette, 6: RGBA
    };
    const std::vector<Icon> icons = {
        {"icon-16.png", 16, 3},   {"icon-32.png", 32, 3},   {"icon-48.png", 48, 6},
        {"icon-128.png", 128, 3}, {"icon-256.png", 256, 6},
    };
    TempDir tmp;
    auto all = entries(tmp);
    for (auto& icon : icons) {
        SCOPED_TRACE(icon.name);
        auto it = std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.name == icon.name; });
        ASSERT_NE(it, all.end());
        const std::string& png = it->data;
        ASSERT_GE(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), icon.size);
        EXPECT_EQ(be32(png, 20), icon.size);
        EXPECT_EQ(uint8_t(png[24]), 8);  // bit depth
        EXPECT_EQ(uint8_t(png[25]), icon.colourType);
        // Transparent background: palette images carry a transparency chunk.
        if (icon.colourType == 3) {
            EXPECT_NE(png.find("tRNS"), std::string::npos);
        }
    }
}
