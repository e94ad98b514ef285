// The program's window path as a person uses it: the program binary, started
// without arguments on an X display server of the test's own (so: where
// programs show their windows through one), over its simulated sensor. The test is the person at the screen: it looks at the window, clicks
// its buttons, presses its close button, and sends the program the stop
// requests a terminal sends. What the program shows, writes on its console
// and how it ends are judged; nothing of the program's wiring is rebuilt here.
//
// The simulated sensor holds each firmware update it receives until the test
// releases it (ZARN_SIM_UPDATE_WAITS_FOR): what the test does meanwhile
// happens while the program waits inside the write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/stop_requests.h"
#include "app/tests/program_log.h"
#include "platform/tests/child_process.h"
#include "platform/tests/display_server.h"
#include "platform/tests/display_user.h"
#include "platform/tests/temp_folder.h"
#include "app/tests/window_look.h"

namespace {

using namespace std::chrono_literals;
using zarn::testing::StopRequest;
using zarn::testing::WindowImage;
using namespace zarn::testing::window_look;

// Bounds that only end a run whose step never comes; a step takes seconds.
constexpr auto kStepBound = 60s;
constexpr auto kRunBound = 4min;

const std::string kTitle = "Zarn Firmware Updater 1.0.0";
const std::string kSucceededLine =
    "The upgrade has been successful. Please replug your sensor and turn off the updater before running other "
    "application";
const std::string kRefusedLine = "Update Error Firmware update failed: error 1 (PZStatus_Error)";
const std::string kUpdateSent = "Sending FW update";

// --- the person at the screen and the program's run ------------------------------------------

// What happens during the write, with the sensor holding the update.
enum class During { Close, ThreeClosesAndALongWrite, ClosesAcrossTheEnd, Request, CloseThenRequest };
// How long the sensor goes on holding the write after the closes of
// ThreeClosesAndALongWrite: far longer than a frame, and longer than any
// bound a close could be given short of the write's own end.
constexpr auto kLongWrite = 15s;
// How long ClosesAcrossTheEnd goes on closing once the outcome is on screen.
constexpr auto kClosingAfterTheOutcome = 500ms;
// What the person does once the outcome page is up.
enum class After { Close, FurtherRequest, OkThenUpdateThenClose };

struct WindowCase {
    const char* name;
    const char* update;  // ZARN_SIM_UPDATE
    During during;
    After after;
    StopRequest request = StopRequest::HangUp;
    // The sensor's firmware, and the state it reports (ZARN_SIM_STATE).
    const char* firmware = "0.9.7";
    const char* state = "ready";
};

const WindowCase kWindowCases[] = {
    // A close during the write waits for it, shows the outcome, and the next close ends the program.
    {"GoodUpdateClosedDuringTheWrite", "ok", During::Close, After::Close},
    {"RefusedUpdateClosedDuringTheWrite", "fail", During::Close, After::Close},
    {"SensorPulledOutAfterACloseDuringTheWrite", "unplug", During::Close, After::Close},
    // Every close is held for as long as the write runs, the last one too.
    {"GoodUpdateClosedThreeTimesDuringAWriteHeldFifteenSeconds", "ok", During::ThreeClosesAndALongWrite,
     After::Close},
    // Closes again and again as the write ends leave the outcome up for its
    // first second; the close after that ends the program.
    {"GoodUpdateClosedAgainAndAgainAsTheWriteEnds", "ok", During::ClosesAcrossTheEnd, After::Close},
    {"RefusedUpdateClosedAgainAndAgainAsTheWriteEnds", "fail", During::ClosesAcrossTheEnd, After::Close},
    // A held request: the outcome on screen and on the console, then the end by the request.
    {"GoodUpdateWithAHangUpDuringTheWrite", "ok", During::Request, After::Close},
    {"GoodUpdateWithCtrlCDuringTheWriteThenAFurtherOne", "ok", During::Request, After::FurtherRequest,
     StopRequest::First},
    {"RefusedUpdateWithAHangUpDuringTheWriteThenAFurtherOne", "fail", During::Request, After::FurtherRequest},
    {"GoodUpdateClosedAndThenHungUpDuringTheWrite", "ok", During::CloseThenRequest, After::Close},
    // No new write begins after a held request, though the page offers one
    // again: firmware that is still corrupt once the sensor is back from the
    // reinstallation's reboot.
    {"ReinstallationWithAHangUpDuringTheWriteThenOkAndReinstallAgain", "ok", During::Request,
     After::OkThenUpdateThenClose, StopRequest::HangUp, "1.0.0", "fwCorrupt"},
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

std::string millisecondsText(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The person presses the close button again and again, from the write's
// release (releasedAt) until kClosingAfterTheOutcome after the test first
// sees the outcome page (outcomeSeenAt), each close handled and drawn after
// before the next. The window must stay, showing the update page until the
// outcome page replaces it.
//
// The program keeps the outcome for a second from the frame that first drew
// it, by its own clock: a close it handles later ends it, rightly. The test
// does not know that moment, only that it came after the release. So a
// window that went away less than a second after the release is a fault
// whatever the load; one that went away later cannot be judged (the closes
// were late in reaching the program), and `unjudged` says so.
bool closeAgainAndAgain(zarn::testing::DisplayUser& user, Page outcome,
                        std::chrono::steady_clock::time_point releasedAt,
                        std::chrono::steady_clock::time_point& outcomeSeenAt, std::vector<std::string>& steps,
                        std::string& unjudged) {
    using Clock = std::chrono::steady_clock;
    WindowImage image;
    for (;;) {
        if (!user.pressCloseButton() || !user.settle(1) || !user.look(image)) {
            const Clock::duration after = Clock::now() - releasedAt;
            const std::string when = millisecondsText(after) + " after the write was released";
            if (after < kOutcomeHold) {
                steps.push_back("a close ended the program " + when + ", in the outcome's first second");
            } else {
                unjudged = "a close ended the program " + when +
                           ": too late to tell whether the program took it in the outcome's first second";
                steps.push_back(unjudged);
            }
            return false;
        }
        const Seen seen = see(image);
        if (seen.page == outcome && seen.hasButton) {
            if (outcomeSeenAt == Clock::time_point{}) {
                outcomeSeenAt = Clock::now();
                steps.push_back(pageName(outcome));
            }
            if (Clock::now() - outcomeSeenAt >= kClosingAfterTheOutcome) return true;
        } else if (seen.page != Page::Updating || outcomeSeenAt != Clock::time_point{}) {
            steps.push_back(std::string("the window showed the ") + pageName(seen.page) + " page (" + seen.counts +
                            ") as the write ended");
            return false;
        } else if (Clock::now() - releasedAt > kStepBound) {
            steps.push_back("no outcome page after the write was released");
            return false;
        }
    }
}

class ProgramWindowTest : public ::testing::TestWithParam<WindowCase> {
protected:
    // The program's output so far, shared between the thread that reads it
    // and the person's thread.
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string out, err;
        bool ended = false;
    };

    // Waits until `text` has appeared `times` times in the output; false
    // when the program ended first or the bound passed.
    static bool awaitOutput(Output& output, const std::string& text, size_t times = 1) {
        std::unique_lock<std::mutex> lock(output.mutex);
        return output.changed.wait_for(lock, kStepBound, [&] {
            return countIn(output.out + output.err, text) >= times || output.ended;
        }) && countIn(output.out + output.err, text) >= times;
    }

    static size_t countIn(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
};

TEST_P(ProgramWindowTest, AsAPersonUsesIt_RealOneSecondLink) {
    const WindowCase& c = GetParam();
    zarn::testing::DisplayServer server;
    const int display = server.start();
    if (display < 0) GTEST_SKIP() << "needs Xvfb for a display of the test's own";
    zarn::testing::DisplayUser user;
    std::string why;
    if (!user.connect(":" + std::to_string(display), why)) GTEST_SKIP() << why;

    zarn::testing::TempFolder folder("zarn-program-window");
    const std::filesystem::path release = folder.path() / "release-the-update";
    zarn::testing::ChildOptions options;
    options.bound = kRunBound;
    options.interruptible = true;
    std::erase_if(options.environment, [](const auto& entry) { return entry.first.rfind("ZARN_SIM_", 0) == 0; });
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"DISPLAY", ":" + std::to_string(display)},
          {"XDG_DATA_HOME", folder.path().string()},
          {"LP_NUM_THREADS", "0"},
          {"MESA_SHADER_CACHE_DISABLE", "true"},
          {"ZARN_SIM_FIRMWARE", c.firmware},
          {"ZARN_SIM_STATE", c.state},
          {"ZARN_SIM_UPDATE", c.update},
          {"ZARN_SIM_UPDATE_WAITS_FOR", release.string()}}) {
        options.environment[name] = value;
    }

    Output output;
    std::vector<std::string> steps;
    // Why the run could not be judged, when it could not.
    std::string unjudged;
    std::thread person;
    const bool good = std::string(c.update) == "ok";
    const Page outcome = good ? Page::Succeeded : Page::Failed;
    auto releaseTheUpdate = [&] { std::ofstream(release).put('\n'); };
    auto script = [&](unsigned long id) {
        auto request = [&](StopRequest which) {
            if (!zarn::testing::requestStop(id, which)) steps.push_back("the request could not be sent");
        };
        Seen seen;
        const bool done = [&] {
            if (!user.findWindow(kTitle, kStepBound)) {
                steps.push_back("no window titled " + kTitle);
                return false;
            }
            if (!awaitPage(user, Page::Status, true, seen, steps, kStepBound)) return false;
            if (!user.click(seen.buttonX, seen.buttonY) || !awaitOutput(output, kUpdateSent)) {
                steps.push_back("the update did not begin");
                return false;
            }
            // The program is inside the write now; the sensor holds it there.
            // After each close the window still shows the update, in a frame
            // drawn after the close was handled.
            const int closes =
                c.during == During::Request ? 0 : c.during == During::ThreeClosesAndALongWrite ? 3 : 1;
            for (int i = 0; i < closes; ++i) {
                if (!user.pressCloseButton() ||
                    !awaitPage(user, Page::Updating, false, seen, steps, kStepBound, true))
                    return false;
            }
            if (c.during == During::ThreeClosesAndALongWrite) {
                // The write goes on; so must the window, with nothing else to do.
                std::this_thread::sleep_for(kLongWrite);
                if (!awaitPage(user, Page::Updating, false, seen, steps, kStepBound, true)) return false;
            }
            if (c.during == During::Request || c.during == During::CloseThenRequest) {
                request(c.request);
                if (!awaitOutput(output, ZarnFirmwareUpdater::heldBackText(ZarnFirmwareUpdater::FrontEndKind::Window))) {
                    steps.push_back("the request during the write was not held back");
                    return false;
                }
            }
            const auto releasedAt = std::chrono::steady_clock::now();
            releaseTheUpdate();
            std::chrono::steady_clock::time_point outcomeSeenAt;
            if (c.during == During::ClosesAcrossTheEnd) {
                if (!closeAgainAndAgain(user, outcome, releasedAt, outcomeSeenAt, steps, unjudged)) return false;
            } else {
                if (!awaitPage(user, outcome, true, seen, steps, kStepBound)) return false;
                outcomeSeenAt = std::chrono::steady_clock::now();
            }
            if (c.after == After::OkThenUpdateThenClose) {
                if (!user.click(seen.buttonX, seen.buttonY) || !awaitPage(user, Page::Status, true, seen, steps, kStepBound))
                    return false;
                // The page offers the update again; pressed, it must start nothing.
                if (!user.click(seen.buttonX, seen.buttonY) ||
                    !awaitPage(user, Page::Status, true, seen, steps, kStepBound, true))
                    return false;
            }
            // The program is still there, frames after the page came up:
            // what ends it now is the test's own close or request.
            if (!user.settle()) {
                steps.push_back("the program ended before the test ended it");
                return false;
            }
            if (c.after == After::Close) {
                // The close that ends the program comes once the outcome's
                // first second is over by the program's clock too: it drew
                // the page before the test saw it.
                std::this_thread::sleep_until(outcomeSeenAt + kOutcomeHold);
                if (!awaitPage(user, outcome, true, seen, steps, kStepBound, true)) return false;
            }
            if (c.after == After::FurtherRequest) {
                request(c.request);
            } else if (!user.pressCloseButton()) {
                steps.push_back("the close could not be sent");
                return false;
            }
            std::unique_lock<std::mutex> lock(output.mutex);
            if (!output.changed.wait_for(lock, kStepBound, [&] { return output.ended; })) {
                steps.push_back("the program did not end");
                return false;
            }
            steps.push_back("ended");
            return true;
        }();
        // Given up: the program may be waiting for what never comes.
        if (!done) zarn::testing::endChildAtOnce(id);
    };
    options.onStarted = [&](unsigned long id) { person = std::thread(script, id); };
    options.stopWhen = [&](const std::string& out, const std::string& err) {
        std::lock_guard<std::mutex> lock(output.mutex);
        output.out = zarn::testing::fromTextMode(out);
        output.err = zarn::testing::fromTextMode(err);
        output.changed.notify_all();
        return false;
    };
    const zarn::testing::ChildResult run = zarn::testing::runChild(
        {zarn::testing::besideThisExecutable(ZARN_UPDATER_PROGRAM)}, options);
    {
        std::lock_guard<std::mutex> lock(output.mutex);
        output.ended = true;
        output.changed.notify_all();
    }
    if (person.joinable()) person.join();
    ASSERT_TRUE(run.started) << run.failure;
    const std::string err = zarn::testing::fromTextMode(run.err);
    const std::string out = zarn::testing::fromTextMode(run.out);
    if (!unjudged.empty()) GTEST_SKIP() << unjudged;

    std::vector<std::string> expected = {"status"};
    if (c.during == During::Close || c.during == During::CloseThenRequest || c.during == During::ClosesAcrossTheEnd)
        expected.push_back("updating");
    if (c.during == During::ThreeClosesAndALongWrite) expected.insert(expected.end(), 4, "updating");
    expected.push_back(pageName(outcome));
    // Still up once its first second is over, before the close that ends it.
    if (c.after == After::Close) expected.push_back(pageName(outcome));
    if (c.after == After::OkThenUpdateThenClose) expected.insert(expected.end(), {"status", "status"});
    expected.push_back("ended");
    EXPECT_EQ(steps, expected) << err;
    // One write: a second one would have begun with the button after the held request.
    EXPECT_EQ(countIn(out, kUpdateSent), good ? 1u : 2u) << out;

    const std::string heldText = ZarnFirmwareUpdater::heldBackText(ZarnFirmwareUpdater::FrontEndKind::Window);
    const std::string outcomeLine = (good ? kSucceededLine : kRefusedLine) + "\n";
    if (c.during == During::Close || c.during == During::ThreeClosesAndALongWrite ||
        c.during == During::ClosesAcrossTheEnd) {
        // Closed, then closed again: the program ends as it does on any close.
        EXPECT_EQ(run.exitStatus, 0) << err;
        EXPECT_EQ(countIn(err, heldText), 0u) << err;
        return;
    }
    // Said once; the outcome line once after it; the end by the request.
    // The log keeps the note too: a window run's console may be gone.
    EXPECT_EQ(countIn(zarn::testing::wholeFile(zarn::testing::newestLog(folder.path())), heldText), 1u) << err;
    EXPECT_TRUE(zarn::testing::endedAsInterruptedBy(c.request, run.exitStatus, run.exitSignal))
        << run.exitStatus << " signal " << run.exitSignal << "\n" << err;
    EXPECT_EQ(countIn(err, heldText), 1u) << err;
    EXPECT_EQ(countIn(err, outcomeLine), 1u) << err;
    EXPECT_GT(err.find(outcomeLine), err.find(heldText)) << err;
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ProgramWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
