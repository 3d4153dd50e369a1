// The benches find the programs they compare by name (named.h): the same
// name finds the same program wherever the list has it, and a name the list
// does not have ends the bench with status 2 and says which name it was,
// never a comparison with some other program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "named.h"

namespace {

struct entry {
    std::string name;
    int figure;
};

const std::vector<entry> in_order{{"varo_linkterm", 1}, {"picocom", 2}, {"raw relay (limit)", 3}};
const std::vector<entry> reordered{{"raw relay (limit)", 3}, {"varo_linkterm", 1}, {"picocom", 2}};

TEST(BenchLookup, FindsAProgramWhereverItStands)
{
    for (const auto& list : {in_order, reordered}) {
        EXPECT_EQ(named(list, "varo_linkterm").figure, 1);
        EXPECT_EQ(named(list, "picocom").figure, 2);
        EXPECT_EQ(named(list, "raw relay (limit)").figure, 3);
    }
}

TEST(BenchLookup, FindsNothingForANameNotThere)
{
    // Near misses of a name that is there: a prefix, a case change, a space.
    for (const char* name : {"picocom ", "Picocom", "raw relay", "", "varo_linkterm (static)"}) {
        EXPECT_EQ(find_named(in_order, name), nullptr) << name;
    }
    EXPECT_EQ(find_named(std::vector<entry>{}, "picocom"), nullptr);
}

TEST(BenchLookup, EndsTheBenchOnAnUnknownName)
{
    EXPECT_EXIT(static_cast<void>(named(in_order, "varo_linkterm (static)")), testing::ExitedWithCode(2),
                "no program named \"varo_linkterm \\(static\\)\" \\(there are: varo_linkterm, picocom, raw relay "
                "\\(limit\\)\\)");
}

}  // namespace
