// Preloaded into a program by bench/collect.sh: when a process whose command name equals
// TAVIK_PEAK_COMMAND exits, its peak resident memory (VmHWM of /proc/self/status) is appended
// to the file TAVIK_PEAK_FILE. The children the program starts carry the probe too, but their
// command names differ, so they write nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((destructor)) void reportPeak()
{
    const char *command = std::getenv("TAVIK_PEAK_COMMAND");
    const char *target = std::getenv("TAVIK_PEAK_FILE");
    if (!command || !target)
        return;
    char name[64] = {0};
    if (FILE *comm = std::fopen("/proc/self/comm", "re")) {
        if (!std::fgets(name, sizeof name, comm))
            name[0] = '\0';
        std::fclose(comm);
    }
    name[std::strcspn(name, "\n")] = '\0';
    if (std::strcmp(name, command) != 0)
        return;
    FILE *status = std::fopen("/proc/self/status", "re");
    if (!status)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            if (FILE *out = std::fopen(target, "ae")) {
                std::fputs(line + 6, out);
                std::fclose(out);
            }
            break;
        }
    }
    std::fclose(status);
}

} // namespace
