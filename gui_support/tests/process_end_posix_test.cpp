// After a stop request held back for a write, the window's end (endProcess)
// shows what was queued and then ends by the first request's signal.
//
// The queued text goes to a terminal whose output is paused, as Ctrl+S pauses
// it: no console writer can get it out on its own. The terminal goes on only
// once the ending thread is seen waiting inside endProcess, before endProcess
// flushes stdio; an end that does not wait for its console reaches that stdio
// flush first, the terminal then stays paused for good and the text is lost.
#include "gui_support/process_end.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/console.h"
#include "runtime/console_output.h"

namespace {

constexpr char kOutcome[] = "the outcome\n";
// Only ends a hang: a working end is over in milliseconds.
constexpr auto kHangBound = std::chrono::seconds(60);

// The system call a thread is blocked in, or -1 while it runs or is blocked
// outside one.
long blockedSyscallOf(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    char text[32] = {};
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    return got > 0 && text[0] >= '0' && text[0] <= '9' ? std::strtol(text, nullptr, 10) : -1;
}

// A terminal that passes bytes through unchanged, its output stopped.
bool openPausedTerminal(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) != 0 || unlockpt(*master) != 0) return false;
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
    termios raw{};
    if (*slave < 0 || tcgetattr(*slave, &raw) != 0) return false;
    cfmakeraw(&raw);
    return tcsetattr(*slave, TCSANOW, &raw) == 0 && tcflow(*slave, TCOOFF) == 0;
}

enum Stage { Before, Watching, Resumed, PastTheConsole };

struct EndWatch {
    pid_t endingThread = 0;
    int testOutput = -1;  // the death test's standard error, where it looks for the text
    int master = -1;
    int slave = -1;
    std::atomic<int> stage{Before};
};

// Into the death test's standard error.
void say(const EndWatch& w, const std::string& text) {
    const std::string line = text + "\n";
    (void)!write(w.testOutput, line.data(), line.size());
}

// The terminal goes on once the ending thread waits in a futex: in endProcess
// before its stdio flush, only a wait for the console does.
void watchTheEnd(EndWatch* w) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < deadline) {
        int watching = Watching;
        if (w->stage == Watching && blockedSyscallOf(w->endingThread) == SYS_futex &&
            w->stage.compare_exchange_strong(watching, Resumed)) {
            tcflow(w->slave, TCOON);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    say(*w, "endProcess neither ended the process nor got past its console in time");
    std::_Exit(3);
}

// Runs inside endProcess's stdio flush, after any console flush it made.
ssize_t atTheStdioFlush(void* cookie, const char*, size_t size) {
    auto* w = static_cast<EndWatch*>(cookie);
    int watching = Watching;
    if (w->stage.compare_exchange_strong(watching, PastTheConsole)) {
        say(*w, "endProcess flushed stdio without having waited for the console");
        return size;
    }
    if (watching != Resumed) return size;
    w->stage = PastTheConsole;
    // The console flush saw the text into the terminal: hand on what it shows.
    std::string shown;
    pollfd in{w->master, POLLIN, 0};
    const int boundMs = static_cast<int>(std::chrono::milliseconds(kHangBound).count());
    while (shown.find(kOutcome) == std::string::npos && poll(&in, 1, boundMs) > 0) {
        char chunk[256];
        const ssize_t got = read(w->master, chunk, sizeof chunk);
        if (got <= 0) break;
        shown.append(chunk, static_cast<size_t>(got));
    }
    say(*w, shown.find(kOutcome) == std::string::npos ? "the terminal went on, the queued text never came: " + shown
                                                        : shown);
    return size;
}

EndWatch& endWatch() {
    static EndWatch w;
    return w;
}

// Gives the ending thread's stdio flush a stream of ours with something to
// write, then watches the end.
void endWatched() {
    EndWatch& w = endWatch();
    FILE* marker = fopencookie(&w, "w", {nullptr, atTheStdioFlush, nullptr, nullptr});
    if (marker == nullptr || setvbuf(marker, nullptr, _IOFBF, BUFSIZ) != 0 || std::fputc('.', marker) == EOF) {
        say(w, "no stdio stream to mark the end's stdio flush");
        std::_Exit(4);
    }
    w.stage = Watching;
    GuiSupport::endProcess(0);
}

void holdAHangUpDuringAWrite() {
    EndWatch& w = endWatch();
    w.endingThread = gettid();
    w.testOutput = dup(2);
    if (!openPausedTerminal(&w.master, &w.slave) || dup2(w.slave, 2) < 0) {
        say(w, "no paused terminal for standard error");
        std::_Exit(4);
    }
    std::promise<void> held;
    PLAT_installStopHandling({[&](PLAT_stopRequest) { held.set_value(); }, endWatched});
    // Started after the stop signals are blocked: one sent to it would end the process.
    std::thread(watchTheEnd, &w).detach();
    CONSOLE_startWriters();
    PLAT_UninterruptibleScope write;
    kill(getpid(), SIGHUP);
    held.get_future().wait();
    kill(getpid(), SIGINT);
    CONSOLE_write(CONSOLE_stream::Error, kOutcome, CONSOLE_text::Keep);
}

}  // namespace

TEST(ProcessEnd, AfterAHeldStopRequestEndsByItsFirstSignalOnceTheConsoleIsOut) {
    int master = -1;
    int slave = -1;
    const bool paused = openPausedTerminal(&master, &slave);
    close(master);
    close(slave);
    if (!paused) GTEST_SKIP() << "no pseudo-terminal to pause here";
    if (blockedSyscallOf(gettid()) < 0) GTEST_SKIP() << "/proc does not tell what a thread is blocked in";
    EXPECT_EXIT(holdAHangUpDuringAWrite(), ::testing::KilledBySignal(SIGHUP), "the outcome");
}
