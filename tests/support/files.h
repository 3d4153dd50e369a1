// Files a test reads or makes, and bytes shown readably. A scratch
// directory lies below the build tree and goes with its object, so a
// test leaves no file behind, even when an assertion fails.
#pragma once

#include <string>
#include <string_view>

namespace harness {

// Bytes as hex, "41 54 0d ", for a failure that shows what came instead.
std::string hex_dump(std::string_view bytes);
// The whole file, or an empty string if it cannot be read.
std::string read_file(const std::string& path);

// A fresh directory below the build tree, removed with the harness object.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace harness
