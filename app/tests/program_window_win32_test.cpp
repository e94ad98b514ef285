// The program's window path on Windows, from the outside, as a person uses
// it: the simulated-sensor program started without arguments, its window
// found by its title, looked at, clicked and closed with the window messages
// that a person's input becomes. Nothing of the program's wiring is rebuilt
// here. These tests run on their own (RUN_SERIAL): under Wine every process
// shares one desktop.
//
// - A console of its own (started from Explorer or a shortcut) is given up
//   once the window is up: its close button would end the program whatever
//   it answers. A console shared with the shell it was started from stays.
// - A close during the firmware write (the frame's close button, Alt+F4 and
//   the system menu's Close all become WM_CLOSE) keeps the window on the
//   update page until the write has ended, then the outcome page stays, and
//   the next close ends the program with status 0. The simulated sensor
//   holds the update it received until the test releases it
//   (ZARN_SIM_UPDATE_WAITS_FOR), so the close comes while the program waits
//   inside the write.
// - taskkill without /F posts WM_CLOSE to every top-level window of the
//   process, hidden ones too. During the write it is held like the window's
//   own close, and every hidden window stays (the sensor that reboots after
//   the write is found again); outside a write it ends the program with 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/window_look.h"
#include "platform/tests/child_process.h"
#include "platform/tests/console_of_its_own_win32.h"
#include "platform/tests/fresh_process.h"
#include "platform/tests/temp_folder.h"
#include "platform/tests/window_user_win32.h"

namespace {

using namespace std::chrono_literals;
using zarn::testing::WindowImage;
using zarn::testing::WindowUser;
using namespace zarn::testing::window_look;

// Bounds that only end a run whose step never comes; a step takes seconds.
constexpr auto kStepBound = 60s;

const std::wstring kTitle = L"Zarn Firmware Updater 1.0.0";
const std::string kUpdateSent = "Sending FW update";

std::string program() { return zarn::testing::besideThisExecutable(ZARN_UPDATER_PROGRAM); }

// This process's environment with the sensor variables given and no others.
std::map<std::string, std::string> sensorEnvironment(const std::map<std::string, std::string>& sensor) {
    std::map<std::string, std::string> environment = zarn::testing::currentEnvironment();
    std::erase_if(environment, [](const auto& entry) { return entry.first.rfind("ZARN_SIM_", 0) == 0; });
    for (const auto& [name, value] : sensor) environment[name] = value;
    return environment;
}

// --- the console a window run starts with -------------------------------------------------

const std::map<std::string, std::string> kNoSensor = {{"ZARN_SIM_SENSOR", "absent"}};

TEST(WindowRun, AConsoleOfItsOwnIsGivenUpOnceTheWindowIsUp) {
    // This process gives up its own console to look at the child's.
    ZARN_RUN_IN_FRESH_PROCESS();
    zarn::testing::ConsoleOfItsOwnChild child;
    ASSERT_TRUE(child.start({program()}, sensorEnvironment(kNoSensor))) << child.failure();
    WindowUser user(child.id());
    std::vector<std::string> steps;
    Seen seen;
    ASSERT_TRUE(user.findWindow(kTitle, kStepBound)) << "no window";
    // Drawn: the window's set-up is behind it.
    ASSERT_TRUE(awaitPage(user, Page::Status, false, seen, steps, kStepBound)) << steps.back();

    FreeConsole();
    SetLastError(0);
    const BOOL attached = AttachConsole(child.id());
    const DWORD error = GetLastError();
    DWORD listed[4] = {};
    const DWORD sharing = attached ? GetConsoleProcessList(listed, 4) : 0;
    if (attached) FreeConsole();
    // ERROR_INVALID_HANDLE: the process runs and has no console.
    EXPECT_FALSE(attached) << "the child kept its console (" << sharing << " processes on it with this one)";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));

    ASSERT_TRUE(user.close());
    EXPECT_EQ(child.waitForEnd(kStepBound), 0);
}

TEST(WindowRun, AConsoleSharedWithTheShellItWasStartedFromStays) {
    bool kept = false;
    std::vector<std::string> steps;
    std::thread person;
    zarn::testing::ChildOptions options;
    options.environment = sensorEnvironment(kNoSensor);
    // On this process's console, as from cmd or PowerShell.
    options.interruptible = true;
    options.onStarted = [&](unsigned long id) {
        person = std::thread([&, id] {
            WindowUser user(id);
            Seen seen;
            if (!user.findWindow(kTitle, kStepBound)) {
                steps.push_back("no window");
            } else if (awaitPage(user, Page::Status, false, seen, steps, kStepBound)) {
                DWORD listed[8] = {};
                DWORD* end = listed + std::min<DWORD>(GetConsoleProcessList(listed, 8), 8);
                kept = std::find(listed, end, static_cast<DWORD>(id)) != end;
                if (user.close()) return;
            }
            zarn::testing::endChildAtOnce(id);
        });
    };
    const zarn::testing::ChildResult run = zarn::testing::runChild({program()}, options);
    if (person.joinable()) person.join();
    ASSERT_TRUE(run.started) << run.failure;
    EXPECT_EQ(steps, std::vector<std::string>{"status"});
    EXPECT_TRUE(kept) << "the child left the console it shares with this process";
    EXPECT_EQ(run.exitStatus, 0) << zarn::testing::fromTextMode(run.err);
}

// --- closes during the firmware write -------------------------------------------------------

// The program's output so far, shared between the thread that reads it and
// the person's thread.
class Output {
public:
    // Whether the program has printed `part`, waited for up to a step's bound.
    bool await(const std::string& part) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kStepBound, [&] { return text_.find(part) != std::string::npos || ended_; });
        return text_.find(part) != std::string::npos;
    }
    bool awaitEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kStepBound, [&] { return ended_; });
    }
    void set(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
        changed_.notify_all();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
};

// A sensor out of date whose update succeeds once `release` exists: the
// simulated sensor holds the update it received until then.
std::map<std::string, std::string> heldUpdate(const std::filesystem::path& release) {
    return {{"ZARN_SIM_FIRMWARE", "0.9.7"},
            {"ZARN_SIM_STATE", "ready"},
            {"ZARN_SIM_UPDATE", "ok"},
            {"ZARN_SIM_UPDATE_WAITS_FOR", release.string()}};
}

// Runs the program with `sensor` while `person` works its window, given the
// program's process id and its output. A person who gives up (returns
// false) ends the program at once: it may be waiting for what never comes.
zarn::testing::ChildResult runWithPerson(const std::map<std::string, std::string>& sensor,
                                         const std::function<bool(unsigned long, Output&)>& person) {
    zarn::testing::ChildOptions options;
    options.bound = 4min;
    options.environment = sensorEnvironment(sensor);
    Output output;
    std::thread thread;
    options.onStarted = [&](unsigned long id) {
        thread = std::thread([&, id] {
            if (!person(id, output)) zarn::testing::endChildAtOnce(id);
        });
    };
    options.mergeOutputs = true;
    options.stopWhen = [&](const std::string& out, const std::string&) {
        output.set(zarn::testing::fromTextMode(out));
        return false;
    };
    zarn::testing::ChildResult run = zarn::testing::runChild({program()}, options);
    output.end();
    if (thread.joinable()) thread.join();
    return run;
}

// Finds the window and waits for the status page with its update button.
bool awaitTheUpdateButton(WindowUser& user, Seen& seen, std::vector<std::string>& steps) {
    if (!user.findWindow(kTitle, kStepBound)) {
        steps.push_back("no window");
        return false;
    }
    return awaitPage(user, Page::Status, true, seen, steps, kStepBound);
}

// Presses the update button once it is up; true once the program is inside
// the write.
bool startTheWrite(WindowUser& user, Output& output, Seen& seen, std::vector<std::string>& steps) {
    if (!awaitTheUpdateButton(user, seen, steps)) return false;
    if (!user.click(seen.buttonX, seen.buttonY) || !output.await(kUpdateSent)) {
        steps.push_back("the update did not begin");
        return false;
    }
    return true;
}

bool awaitTheEnd(Output& output, std::vector<std::string>& steps) {
    if (output.awaitEnd()) return true;
    steps.push_back("the program did not end");
    return false;
}

size_t writesIn(const std::string& out) {
    size_t writes = 0;
    for (size_t at = out.find(kUpdateSent); at != std::string::npos; at = out.find(kUpdateSent, at + 1)) ++writes;
    return writes;
}

TEST(WindowRun, ACloseDuringTheWriteKeepsTheWindowUntilTheOutcomeAndTheNextCloseEndsTheProgram) {
    zarn::testing::TempFolder folder("zarn-program-window");
    const std::filesystem::path release = folder.path() / "release-the-update";
    std::vector<std::string> steps;
    const zarn::testing::ChildResult run = runWithPerson(heldUpdate(release), [&](unsigned long id, Output& output) {
        WindowUser user(id);
        Seen seen;
        if (!startTheWrite(user, output, seen, steps)) return false;
        // Inside the write now; the sensor holds it there. Once the close
        // is handled and frames are drawn since, the window still shows
        // the update.
        if (!user.close() || !awaitPage(user, Page::Updating, false, seen, steps, kStepBound)) return false;
        std::ofstream(release).put('\n');
        if (!awaitPage(user, Page::Succeeded, true, seen, steps, kStepBound)) return false;
        // The close was dropped with the write's end: the outcome stays. The
        // close that ends the program comes once the outcome's first second
        // is over by the program's clock too (it drew the page before the
        // test saw it): closes in that second are dropped as well.
        std::this_thread::sleep_for(kOutcomeHold);
        if (!awaitPage(user, Page::Succeeded, true, seen, steps, kStepBound, true)) return false;
        return user.close() && awaitTheEnd(output, steps);
    });
    ASSERT_TRUE(run.started) << run.failure;
    const std::string out = zarn::testing::fromTextMode(run.out);
    EXPECT_EQ(steps, (std::vector<std::string>{"status", "updating", "succeeded", "succeeded"})) << out;
    // One write: the close neither cut it nor started another.
    EXPECT_EQ(writesIn(out), 1u) << out;
    EXPECT_EQ(run.exitStatus, 0) << out;
}

// --- taskkill's close -----------------------------------------------------------------------

// A top-level window of the program, as taskkill found it.
struct ClosedWindow {
    HWND window;
    std::string description;  // its class, and whether it was hidden
};

// What taskkill without /F does: WM_CLOSE posted to every top-level window
// of the process, hidden ones too (the program's window, the window
// library's helper window, the hot-plug monitor's window, ...).
std::vector<ClosedWindow> closeAsTaskkillDoes(unsigned long id) {
    std::vector<ClosedWindow> closed;
    for (HWND window : zarn::testing::topLevelWindowsOf(static_cast<DWORD>(id))) {
        char name[256] = {};
        GetClassNameA(window, name, sizeof name);
        closed.push_back({window, std::string(name) + (IsWindowVisible(window) ? "" : " (hidden)")});
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return closed;
}

std::string describe(const std::vector<ClosedWindow>& windows) {
    std::string text = std::to_string(windows.size()) + " windows:";
    for (const ClosedWindow& w : windows) text += " " + w.description + ";";
    return text;
}

// During the write, taskkill's close keeps the window on the update page
// until the outcome, like a close of the window; the program's hidden
// windows all stay, so the sensor that reboots after the write is found
// again (the hot-plug monitor's window) and the window still redraws at once
// when the program's state changes (the window library's helper window,
// where that wake-up is posted). The next close of the window ends the
// program with 0.
TEST(WindowRun, TaskkillsCloseDuringTheWriteLeavesTheProgramWholeAndTheSensorFoundAgain) {
    zarn::testing::TempFolder folder("zarn-program-window");
    const std::filesystem::path release = folder.path() / "release-the-update";
    std::vector<std::string> steps;
    std::vector<ClosedWindow> closed;
    std::vector<std::string> gone;
    const zarn::testing::ChildResult run = runWithPerson(heldUpdate(release), [&](unsigned long id, Output& output) {
        WindowUser user(id);
        Seen seen;
        if (!startTheWrite(user, output, seen, steps)) return false;
        closed = closeAsTaskkillDoes(id);
        if (!awaitPage(user, Page::Updating, false, seen, steps, kStepBound)) return false;
        std::ofstream(release).put('\n');
        if (!awaitPage(user, Page::Succeeded, true, seen, steps, kStepBound)) return false;
        if (!user.click(seen.buttonX, seen.buttonY) ||
            !awaitLook(user, "ready and up to date", showsReadyAndUpToDate, seen, steps, kStepBound)) {
            return false;
        }
        // Every close has been handled by now: the window thread's with the
        // frames drawn since, the monitor's before the timer that found the
        // sensor again (a posted message goes before a timer).
        for (const ClosedWindow& w : closed) {
            if (!IsWindow(w.window)) gone.push_back(w.description);
        }
        return user.close() && awaitTheEnd(output, steps);
    });
    ASSERT_TRUE(run.started) << run.failure;
    const std::string out = zarn::testing::fromTextMode(run.out);
    EXPECT_EQ(steps, (std::vector<std::string>{"status", "updating", "succeeded", "ready and up to date"}))
        << "closed " << describe(closed) << "\n" << out;
    EXPECT_EQ(gone, std::vector<std::string>{}) << "closed " << describe(closed);
    EXPECT_EQ(writesIn(out), 1u) << out;
    EXPECT_EQ(run.exitStatus, 0) << out;
}

// Outside a write taskkill's close ends the program, with 0, and the
// program's end is what stops the hot-plug monitor.
TEST(WindowRun, TaskkillsCloseOutsideAWriteEndsTheProgram) {
    std::vector<std::string> steps;
    std::vector<ClosedWindow> closed;
    const std::map<std::string, std::string> outOfDate = {{"ZARN_SIM_FIRMWARE", "0.9.7"}, {"ZARN_SIM_STATE", "ready"}};
    const zarn::testing::ChildResult run = runWithPerson(outOfDate, [&](unsigned long id, Output& output) {
        WindowUser user(id);
        Seen seen;
        if (!awaitTheUpdateButton(user, seen, steps)) return false;
        closed = closeAsTaskkillDoes(id);
        return awaitTheEnd(output, steps);
    });
    ASSERT_TRUE(run.started) << run.failure;
    const std::string out = zarn::testing::fromTextMode(run.out);
    EXPECT_EQ(steps, std::vector<std::string>{"status"}) << "closed " << describe(closed) << "\n" << out;
    // The hot-plug monitor ran until the program's own end let it go: closed
    // with the windows, it would have been gone by then ("HotK_Free failed").
    EXPECT_NE(out.find("HotK monitor closed successfully!"), std::string::npos) << out;
    EXPECT_EQ(run.exitStatus, 0) << out;
}

}  // namespace
