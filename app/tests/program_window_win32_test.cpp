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
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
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

// --- a close during the firmware write ----------------------------------------------------

TEST(WindowRun, ACloseDuringTheWriteKeepsTheWindowUntilTheOutcomeAndTheNextCloseEndsTheProgram) {
    zarn::testing::TempFolder folder("zarn-program-window");
    const std::filesystem::path release = folder.path() / "release-the-update";
    zarn::testing::ChildOptions options;
    options.bound = 4min;
    options.environment = sensorEnvironment({{"ZARN_SIM_FIRMWARE", "0.9.7"},
                                             {"ZARN_SIM_STATE", "ready"},
                                             {"ZARN_SIM_UPDATE", "ok"},
                                             {"ZARN_SIM_UPDATE_WAITS_FOR", release.string()}});

    // The program's output so far, shared between the thread that reads it
    // and the person's thread.
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string text;
        bool ended = false;
    } output;
    auto awaitOutput = [&](const std::string& part) {
        std::unique_lock<std::mutex> lock(output.mutex);
        output.changed.wait_for(lock, kStepBound,
                                [&] { return output.text.find(part) != std::string::npos || output.ended; });
        return output.text.find(part) != std::string::npos;
    };

    std::vector<std::string> steps;
    std::thread person;
    auto script = [&](unsigned long id) {
        WindowUser user(id);
        Seen seen;
        const bool done = [&] {
            if (!user.findWindow(kTitle, kStepBound)) {
                steps.push_back("no window");
                return false;
            }
            if (!awaitPage(user, Page::Status, true, seen, steps, kStepBound)) return false;
            if (!user.click(seen.buttonX, seen.buttonY) || !awaitOutput(kUpdateSent)) {
                steps.push_back("the update did not begin");
                return false;
            }
            // Inside the write now; the sensor holds it there. Once the close
            // is handled and frames are drawn since, the window still shows
            // the update.
            if (!user.close() || !awaitPage(user, Page::Updating, false, seen, steps, kStepBound)) return false;
            std::ofstream(release).put('\n');
            if (!awaitPage(user, Page::Succeeded, true, seen, steps, kStepBound)) return false;
            // The close was dropped with the write's end: the outcome stays.
            if (!awaitPage(user, Page::Succeeded, true, seen, steps, kStepBound)) return false;
            if (!user.close()) return false;
            std::unique_lock<std::mutex> lock(output.mutex);
            if (!output.changed.wait_for(lock, kStepBound, [&] { return output.ended; })) {
                steps.push_back("the program did not end");
                return false;
            }
            return true;
        }();
        // Given up: the program may be waiting for what never comes.
        if (!done) zarn::testing::endChildAtOnce(id);
    };
    options.onStarted = [&](unsigned long id) { person = std::thread(script, id); };
    options.mergeOutputs = true;
    options.stopWhen = [&](const std::string& out, const std::string&) {
        std::lock_guard<std::mutex> lock(output.mutex);
        output.text = zarn::testing::fromTextMode(out);
        output.changed.notify_all();
        return false;
    };
    const zarn::testing::ChildResult run = zarn::testing::runChild({program()}, options);
    {
        std::lock_guard<std::mutex> lock(output.mutex);
        output.ended = true;
        output.changed.notify_all();
    }
    if (person.joinable()) person.join();
    ASSERT_TRUE(run.started) << run.failure;
    const std::string out = zarn::testing::fromTextMode(run.out);
    EXPECT_EQ(steps, (std::vector<std::string>{"status", "updating", "succeeded", "succeeded"})) << out;
    // One write: the close neither cut it nor started another.
    size_t writes = 0;
    for (size_t at = out.find(kUpdateSent); at != std::string::npos; at = out.find(kUpdateSent, at + 1)) ++writes;
    EXPECT_EQ(writes, 1u) << out;
    EXPECT_EQ(run.exitStatus, 0) << out;
}

}  // namespace
