// A console of the process's own given up, as a window run does once its
// window is up. The test runs in a child of this binary started the way
// Explorer starts a console program: with a console of its own and no
// standard streams given, so that they are that console.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/tests/child_process.h"
#include "platform/tests/console_of_its_own_win32.h"
#include "platform/tests/temp_folder.h"

namespace {

constexpr char kInOwnConsole[] = "ZARN_TEST_IN_OWN_CONSOLE";

// In the parent: runs the current test in a child with a console of its own
// and checks that it passed; its report (the child's streams are its
// console) comes back through a file.
bool ranInConsoleOfItsOwn() {
    if (std::getenv(kInOwnConsole) != nullptr) return false;
    zarn::testing::TempFolder folder("zarn-own-console");
    const std::filesystem::path report = folder.path() / "report.xml";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::map<std::string, std::string> environment = zarn::testing::currentEnvironment();
    environment[kInOwnConsole] = folder.path().string();
    zarn::testing::ConsoleOfItsOwnChild child;
    EXPECT_TRUE(child.start({zarn::testing::selfExecutable(),
                             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
                             "--gtest_output=xml:" + report.string()},
                            environment))
        << child.failure();
    const int status = child.waitForEnd(std::chrono::minutes(1));
    std::ifstream file(report);
    EXPECT_EQ(status, 0) << std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

TEST(ConsoleOfItsOwn, GivenUpItsStreamsTakeTextAtOnceAndNoHandleOpenedLaterGetsIt) {
    if (ranInConsoleOfItsOwn()) return;
    ASSERT_TRUE(PLAT_isInteractiveStream(1)) << "standard output is not the console";
    ASSERT_TRUE(PLAT_giveUpOwnConsole());
    EXPECT_EQ(GetConsoleWindow(), nullptr);
    EXPECT_FALSE(PLAT_isInteractiveStream(1));
    EXPECT_FALSE(PLAT_isInteractiveStream(2));

    // Handles opened from now on take the lowest values free, the console's
    // among them once the system has closed those.
    const std::filesystem::path target = std::filesystem::path(std::getenv(kInOwnConsole)) / "opened-later";
    std::vector<HANDLE> opened;
    for (int i = 0; i < 64; ++i) {
        opened.push_back(CreateFileW(target.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(opened.back(), INVALID_HANDLE_VALUE);
    }
    const std::string plain = "console text\n";
    const std::string wide = "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82\n";  // non-ASCII: the console's wide path
    for (const int stream : {1, 2}) {
        EXPECT_TRUE(PLAT_writeStandardStream(stream, plain.data(), plain.size())) << stream;
        EXPECT_TRUE(PLAT_writeStandardStream(stream, wide.data(), wide.size())) << stream;
    }
    for (HANDLE handle : opened) CloseHandle(handle);
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

}  // namespace
