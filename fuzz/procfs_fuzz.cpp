// The /proc readers on arbitrary bytes: the same bytes as meminfo, as a stat line, as comm and as a
// children list. The byte parsers must not crash, must stay inside the input, and the file readers
// that feed them must give the same answers from a file holding those bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract_sandbox.hpp"
#include "memory.hpp"
#include "procfs.hpp"
#include "release.hpp"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using sandbox::check;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    int64_t mb = meminfoTotalMB(text);
    check(mb == 0 || text.starts_with("MemTotal:") || text.find("\nMemTotal:") != std::string_view::npos);

    int ppid = statParentPid(text);
    check(ppid == 0 || text.find(')') != std::string_view::npos);

    std::string_view comm = commName(text);
    check(comm.empty() || (comm.data() >= text.data() && comm.data() + comm.size() <= text.data() + text.size()));
    check(comm.empty() || (!isSpace(comm.front()) && !isSpace(comm.back())));

    int children = childrenCount(text);
    check(children >= 0 && size_t(children) <= size / 2 + 1);

    // The same bytes through the readers, from files in a stand-in /proc.
    sandbox::Scratch scratch;
    const std::string root = scratch.dir() + "/proc";
    const int pid = 4242;
    const std::string dir = root + "/" + std::to_string(pid);
    check(bool(mkdirAll(dir + "/task/" + std::to_string(pid))));
    for (const char* name : {"meminfo", "stat", "comm"})
        check(bool(writeFileInPlace((std::string(name) == "meminfo" ? root : dir) + "/" + name, text, 0644)));
    check(bool(writeFileInPlace(dir + "/task/" + std::to_string(pid) + "/children", text, 0644)));
    check(totalRAMMB(root + "/meminfo") == mb);
    check(procPPID(pid, root) == ppid);
    check(procComm(pid, root) == comm);
    ChildCount counted = procChildCount(pid, root);
    check(counted.ok && counted.count == children);
    return 0;
}
