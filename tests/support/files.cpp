// Reading a file whole, scratch directories below the build tree, and hex
// dumps; see files.h.
#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace harness {

std::string hex_dump(std::string_view bytes)
{
    std::string text;
    // Two hex digits, a space and the terminating null fill the four bytes exactly; 0x0d becomes
    // "0d ".
    char cell[4];
    for (const unsigned char byte : bytes) {
        std::snprintf(cell, sizeof cell, "%02x ", byte);
        text += cell;
    }
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

scratch_dir::scratch_dir()
{
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and the parent directory must exist first.
    std::string pattern = std::string(VARO_SCRATCH_DIR) + "/run.XXXXXX";
    std::filesystem::create_directories(VARO_SCRATCH_DIR);
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // The error_code overload keeps a filesystem error from leaving the destructor as an
    // exception.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace harness
