// Whether a window run's console is its own to give up, from the processes
// the system lists on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/console.h"

namespace {

TEST(ConsoleOwnership, OnlyAConsoleWithThisProcessAloneOnItIsOurs) {
    constexpr uint32_t self = 4242, shell = 17;
    struct Case {
        const char* what;
        uint32_t attached;
        std::vector<uint32_t> listed;
        bool ours;
    };
    const Case cases[] = {
        {"started from Explorer or a shortcut", 1, {self}, true},
        {"no console, or the system could not tell", 0, {}, false},
        {"shared with the shell it was started from", 2, {self, shell}, false},
        {"shared, the shell listed first", 2, {shell, self}, false},
        {"more processes than the list had room for", 6, {self, shell, 5, 6}, false},
        {"a list without this process", 1, {shell}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PLAT_consoleIsOwnedAlone(c.attached, c.listed, self), c.ours) << c.what;
    }
}

}  // namespace
