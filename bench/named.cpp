// The one way out of a lookup by name that finds nothing: say which name
// was asked for and which names there are, and exit with status 2.

#include "named.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void exit_unknown_name(std::string_view name, const std::vector<std::string>& known)
{
    std::string list;
    for (const std::string& each : known) {
        list += (list.empty() ? "" : ", ") + each;
    }
    std::fprintf(stderr, "%s: no program named \"%.*s\" (there are: %s)\n", program_invocation_short_name,
                 static_cast<int>(name.size()), name.data(), list.c_str());
    std::exit(2);
}
