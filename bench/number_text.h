// A figure as the benches' tables print it: "n/a" for a figure that was not
// measured (a negative value), else the value in the given printf format.
#pragma once

#include <array>
#include <cstdio>
#include <string>

[[nodiscard]] inline std::string number(double value, const char* format)
{
    if (value < 0) {
        return "n/a";
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}
