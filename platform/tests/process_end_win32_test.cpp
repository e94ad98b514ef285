// The ends that come while other threads may be inside a library's call (a
// stop request, an end from the middle of the run) run no library's detach
// code: one that waits there for a lock a cut thread held would keep the
// process from ever ending. Each end runs in a child that has loaded a library
// which says when its detach code runs.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/tests/child_process.h"

namespace {

constexpr char kCaseVariable[] = "ZARN_PROCESS_END_CASE";
constexpr char kDetached[] = "a library's detach code ran";
constexpr char kLoaded[] = "marker library loaded";
constexpr int kControlC = static_cast<int>(0xC000013AL);

// Waits for a request's end, which comes on the thread that takes requests.
void waitForTheEnd() {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fputs("the request did not end the process\n", stderr);
}

void takeRequests() {
    PLAT_installStopHandling({[](PLAT_stopRequest) { std::fputs("held back\n", stderr); }, nullptr});
}

const struct EndCase {
    const char* name;
    void (*end)();
    int status;
    bool detaches;
} kEndCases[] = {
    // The library does speak up when its detach code runs.
    {"ExitProcess", [] { ExitProcess(7); }, 7, true},
    {"EndProcessAtOnce", [] { PLAT_endProcessAtOnce(3); }, 3, false},
    {"RequestNothingHolds",
     [] {
         takeRequests();
         zarn::testing::requestStopOfThisProcess(zarn::testing::StopRequest::First);
         waitForTheEnd();
     },
     kControlC, false},
    {"HeldRequestAfterTheWork",
     [] {
         takeRequests();
         {
             PLAT_UninterruptibleScope work;
             zarn::testing::requestHeldStopOfThisProcess(zarn::testing::StopRequest::First);
         }
         PLAT_endIfStopRequested();
     },
     kControlC, false},
};

}  // namespace

TEST(ProcessEnd, EndsAmidTheRunRunNoLibrarysDetachCode) {
    if (const char* which = std::getenv(kCaseVariable)) {
        const std::string marker = zarn::testing::besideThisExecutable("zarn_detach_marker.dll");
        if (LoadLibraryA(marker.c_str()) == nullptr) {
            std::fprintf(stderr, "cannot load %s: error %lu\n", marker.c_str(), GetLastError());
            std::exit(9);
        }
        std::fprintf(stderr, "%s\n", kLoaded);
        std::fflush(stderr);
        kEndCases[std::atoi(which)].end();
        std::fputs("the end returned\n", stderr);
        std::exit(8);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    for (size_t i = 0; i < std::size(kEndCases); ++i) {
        const EndCase& c = kEndCases[i];
        SCOPED_TRACE(c.name);
        zarn::testing::ChildOptions options;
        options.environment[kCaseVariable] = std::to_string(i);
        options.mergeOutputs = true;
        options.interruptible = true;
        const zarn::testing::ChildResult child = zarn::testing::runChild(
            {zarn::testing::selfExecutable(),
             std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
            options);
        ASSERT_TRUE(child.started) << child.failure;
        EXPECT_EQ(child.exitStatus, c.status) << child.out;
        EXPECT_NE(child.out.find(kLoaded), std::string::npos) << child.out;
        EXPECT_EQ(child.out.find(kDetached) != std::string::npos, c.detaches) << child.out;
    }
}
