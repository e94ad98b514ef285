// The tests' child-process helper: a child the tests send stop requests to
// must be able to receive them, whatever the test itself was started with.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/tests/child_process.h"

namespace {

// The masks of /proc/<pid>/status ("SigIgn:\t0000000000000000"), by name.
uint64_t signalMask(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    }
    return ~uint64_t{0};  // not found: every bit, so that the verdict fails
}

uint64_t bit(int signal) { return uint64_t{1} << (signal - 1); }

// This process ignores and blocks the stop signals (as a shell's `cmd &` or
// nohup starts it), and puts them back as they were afterwards.
class DeafToStopRequests {
public:
    DeafToStopRequests() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int i = 0; i < 3; ++i) {
            sigaction(kSignals[i], &ignore, &saved_[i]);
            sigaddset(&blocked, kSignals[i]);
        }
        pthread_sigmask(SIG_BLOCK, &blocked, &savedMask_);
    }
    ~DeafToStopRequests() {
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

private:
    struct sigaction saved_[3] {};
    sigset_t savedMask_{};
};

TEST(ChildProcess, AChildStartsWithTheStopSignalsAtTheirDefaultWhateverTheTestIgnores) {
    zarn::testing::ChildResult child;
    {
        DeafToStopRequests deaf;
        child = zarn::testing::runChild({"/bin/cat", "/proc/self/status"});
    }
    ASSERT_TRUE(child.started) << child.failure;
    ASSERT_EQ(child.exitStatus, 0) << child.err;
    const uint64_t ignored = signalMask(child.out, "SigIgn");
    const uint64_t blocked = signalMask(child.out, "SigBlk");
    for (const int signal : DeafToStopRequests::kSignals) {
        EXPECT_EQ(ignored & bit(signal), 0u) << "signal " << signal << " ignored in the child:\n" << child.out;
        EXPECT_EQ(blocked & bit(signal), 0u) << "signal " << signal << " blocked in the child:\n" << child.out;
    }
}

}  // namespace
