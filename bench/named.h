// The programs a bench compares are found by name, never by their place in
// a list: a list reordered or grown must not make a verdict quietly compare
// against another program than the one it names. A name that is not in the
// list is a mistake in the bench itself, so it is reported with the names
// that are there and the bench exits with status 2.
//
//   find_named(items, name)   the item whose `name` is `name`, or nullptr
//   named(items, name)        the same item; exits with status 2 if none is
#pragma once

#include <string>
#include <string_view>
#include <vector>

[[noreturn]] void exit_unknown_name(std::string_view name, const std::vector<std::string>& known);

template <typename item>
[[nodiscard]] const item* find_named(const std::vector<item>& items, std::string_view name)
{
    for (const item& candidate : items) {
        if (candidate.name == name) {
            return &candidate;
        }
    }
    return nullptr;
}

template <typename item>
[[nodiscard]] const item& named(const std::vector<item>& items, std::string_view name)
{
    if (const item* found = find_named(items, name)) {
        return *found;
    }
    std::vector<std::string> known;
    for (const item& candidate : items) {
        known.emplace_back(candidate.name);
    }
    exit_unknown_name(name, known);
}
