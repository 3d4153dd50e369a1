// /proc/<pid>/fd of every process, each link compared with the file's
// canonical path. Processes that end or hide their table during the scan
// are skipped: the scan is a snapshot, never an error. A process's state
// is the field after its name in /proc/<pid>/stat; the signals it handles
// are a mask in /proc/<pid>/status.
#include "proc_scan.h"

#include <filesystem>
#include <system_error>

#include "files.h"

namespace harness {

std::vector<pid_t> holders_of(const std::string& path)
{
    std::vector<pid_t> holders;
    std::error_code error;
    const auto target = std::filesystem::canonical(path, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code ignored;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ignored)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(fd.path(), unreadable) == target) {
                holders.push_back(std::stoi(name));
                break;
            }
        }
    }
    return holders;
}

char state_of(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name is in parentheses and may hold any character, ')' included.
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

bool catches(pid_t pid, int signal_number)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::string field = "\nSigCgt:\t";
    const std::size_t at = status.find(field);
    if (at == std::string::npos) {
        return false;
    }
    const unsigned long long caught = std::stoull(status.substr(at + field.size(), 16), nullptr, 16);
    return ((caught >> (signal_number - 1)) & 1) != 0;
}

}  // namespace harness
