// The game log's failures, in the exact forms the Java runtime and LWJGL print them, each turned into
// one line of cause and remedy.

#include "gamelog.hpp"

#include <gtest/gtest.h>

#include "testutil.hpp"

namespace {

// Feeds literal log texts, together with a distribution family, to the diagnosis and checks the
// words of the single line that comes back. An empty result means that no cause is claimed, which
// is the expected answer for sound trouble and for crashes the diagnosis does not know. The last
// test checks the reader of the log file, whose result is plain text of the kind the diagnosis
// takes.
struct logCase {
    std::string log;
    std::vector<std::string> says;  // every one of these is in the diagnosis
};

TEST(GameLog, EachKnownFailureGetsItsLine) {
    // Java stack frames follow the message on lines of their own. Appending them to some cases
    // shows that the cause is found with frames behind it; the bare cases show that no frames are
    // needed.
    const std::string trace = "\n\tat java.lang.ClassLoader$NativeLibrary.load(Native Method)\n"
                              "\tat java.lang.ClassLoader.loadLibrary0(ClassLoader.java:1941)\n";
    const logCase cases[] = {
        {"Exception in thread \"main\" java.lang.UnsatisfiedLinkError: /home/p/.tarnwick/natives/1.5.1/liblwjgl64.so: "
         "libXxf86vm.so.1: cannot open shared object file: No such file or directory" +
             trace,
         {"libXxf86vm.so.1", "liblwjgl64.so", "sudo apt install libxxf86vm1"}},
        {"java.lang.UnsatisfiedLinkError: /g/runtime/linux-x64/lib/amd64/libawt_xawt.so: libXi.so.6: cannot open "
         "shared object file: No such file or directory" +
             trace,
         {"libXi.so.6", "libawt_xawt.so", "sudo apt install libxi6"}},
        {"java.lang.UnsatisfiedLinkError: Can't load library: /g/runtime/linux-x64/lib/libawt_xawt.so" + trace,
         {"нет настольной части", "администратора"}},
        {"java.lang.UnsatisfiedLinkError: /g/natives/liblwjgl64.so: libjawt.so: cannot open shared object file: No "
         "such file or directory",
         {"нет настольной части", "libjawt.so"}},
        {"org.lwjgl.LWJGLException: Error loading libGL.so.1: libGL.so.1: cannot open shared object file",
         {"libGL.so.1"}},
        {"org.lwjgl.LWJGLException: Could not init GLX\n\tat org.lwjgl.opengl.LinuxDisplay", {"GLX", "драйвер"}},
        {"org.lwjgl.LWJGLException: Could not choose GLX13 config", {"GLX"}},
        {"GLX13 is required", {"GLX"}},
        {"X Error - disp: 0x7f: BadValue (integer parameter out of range for operation) request_code: 150 minor_code: "
         "24",
         {"GLX"}},
        {"libGL error: failed to load driver: iris", {"драйвер"}},
        {"org.lwjgl.LWJGLException: Could not open X display connection", {"дисплея X", "XWayland"}},
        {"java.awt.AWTError: Can't connect to X11 window server using ':7' as the value of the DISPLAY variable.",
         {"дисплея X"}},
        {"java.awt.HeadlessException: \nNo X11 DISPLAY variable was set, but this program performed an operation "
         "which requires it.",
         {"дисплея X"}},
        {"Error occurred during initialization of VM\nCould not reserve enough space for 4194304KB object heap",
         {"памяти", "уменьшите"}},
        {"Error: Could not create the Java Virtual Machine.\nError: A fatal exception has occurred. Program will exit.",
         {"памяти"}},
    };
    for (const auto& c : cases) {
        // The remedies in the table are apt commands, so the family has to be debian here. For
        // example, a missing libXxf86vm.so.1 must lead to the package libxxf86vm1, whose name is
        // lower case and carries the version without ".so.".
        auto why = diagnoseGameLog(c.log, distroFamily::debian);
        // An assertion rather than an expectation, because the lines below dereference the result.
        // It ends the whole test, so the cases after a failing one do not run.
        ASSERT_TRUE(why) << c.log;
        for (const auto& word : c.says)
            EXPECT_NE(why->find(word), std::string::npos) << *why << "\nmissing: " << word;
        // The logs with a trace contain line feeds, and none may be carried over into the
        // diagnosis.
        EXPECT_EQ(why->find('\n'), std::string::npos) << *why;
    }
}

TEST(GameLog, OtherFamiliesAndUnknownOnes) {
    const std::string log = "UnsatisfiedLinkError: /n/liblwjgl64.so: libXrandr.so.2: cannot open shared object file";
    // On this family the package is asked for by the library it provides, and the quotes are part
    // of the expected text: without them a shell would treat the parentheses as syntax.
    EXPECT_NE(diagnoseGameLog(log, distroFamily::rhel)->find("sudo dnf install 'libXrandr.so.2()(64bit)'"),
              std::string::npos);
    auto plain = diagnoseGameLog(log, distroFamily::unknown);
    EXPECT_NE(plain->find("libXrandr.so.2"), std::string::npos);
    // With no known package manager the library is still named, but no command is offered.
    EXPECT_EQ(plain->find("sudo"), std::string::npos);
}

// Sound failing is no failure of the start, and a log of an ordinary crash gets no made-up cause.
TEST(GameLog, SoundAndUnknownFailures) {
    for (std::string log : {"org.lwjgl.LWJGLException: Could not locate OpenAL library.",
                            "Unable to initialize OpenAL.  Probable cause: OpenAL not supported in this environment"}) {
        EXPECT_TRUE(soundFailed(log));
        // The first text is also an LWJGLException, like several fatal cases above, so the
        // exception's name alone must not produce a diagnosis.
        EXPECT_FALSE(diagnoseGameLog(log, distroFamily::debian)) << log;
    }
    EXPECT_FALSE(soundFailed("tarnwick: окно игры открыто"));
    EXPECT_FALSE(diagnoseGameLog("java.lang.NullPointerException\n\tat net.minecraft.client.Minecraft.run",
                                 distroFamily::debian));
    EXPECT_FALSE(diagnoseGameLog("", distroFamily::debian));
}

TEST(GameLog, TailIsTheEndOfALongLog) {
    TempDir dir;
    std::string big(200 * 1024, 'x');
    writeTextFile(dir / "game.log", "Could not init GLX\n" + big + "\nthe end\n");
    std::string tail = gameLogTail(dir / "game.log");
    // The file is 19 + 204800 + 9 = 204828 bytes. A tail shorter than the filler alone has lost at
    // least 29 bytes from the front, which covers the whole 19-byte GLX line.
    EXPECT_LT(tail.size(), big.size());
    EXPECT_TRUE(tail.ends_with("the end\n"));
    EXPECT_EQ(tail.find("GLX"), std::string::npos);
    writeTextFile(dir / "short.log", "short\n");
    EXPECT_EQ(gameLogTail(dir / "short.log"), "short\n");
    // A log that does not exist reads as empty text, for which the diagnosis gives no cause.
    EXPECT_EQ(gameLogTail(dir / "none.log"), "");
}

} // namespace
