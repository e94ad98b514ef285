#include "app/stop_requests.h"

#include <atomic>
#include <string>
#include <utility>

#include "app/cli.h"
#include "gui_support/command_line.h"
#include "gui_support/process_end.h"
#include "platform/console.h"
#include "runtime/console_output.h"
#include "runtime/logger.h"

namespace ZarnFirmwareUpdater {

namespace {

// Set when the write under a held request has ended: the next outcome the
// control loop publishes is that write's, and the console owes it a line.
std::atomic<bool> outcomeOwed{false};

}  // namespace

const char* heldBackText(FrontEndKind frontEnd) {
    return frontEnd == FrontEndKind::Window
               ? "The firmware is being written: the updater will show the outcome in its window when the write "
                 "has ended, and stop when the window is closed."
               : "The firmware is being written: the updater will stop when the write has ended.";
}

void takeOverStopRequests(FrontEndKind frontEnd) {
    PLAT_stopHandlers handlers;
    handlers.heldBack = [frontEnd](PLAT_stopRequest request) {
        const char* note = request == PLAT_stopRequest::ConsoleClosed
                               ? "The console is closing while the firmware is written: the write goes on for as "
                                 "long as the system lets it."
                               : heldBackText(frontEnd);
        GuiSupport::CliSupport::printErr("%s", note);
        // The log is where a run ended or cut this way keeps its reason: the
        // console may be closing, or gone with a window run's console.
        LOGG_printToFile(LOG_WARN_E, "takeOverStopRequests", __LINE__, "%s\n", note);
    };
    // The console ends by itself once it has written the outcome; the
    // window shows it first and ends when it is closed.
    if (frontEnd == FrontEndKind::Window) handlers.afterHeldWork = [] { outcomeOwed = true; };
    PLAT_installStopHandling(std::move(handlers));
    CONSOLE_startWriters();
}

std::shared_ptr<ControlLoop> connectWindow(const std::shared_ptr<Window>& window,
                                           std::function<void(const ControlState&)> show) {
    auto loop = std::make_shared<ControlLoop>([show = std::move(show)](const ControlState& state) {
        // On the control thread, before the window hears of it: a window
        // closed during the write never shows the outcome page.
        if (state.updateResult != ControlState::None && outcomeOwed.exchange(false)) {
            GuiSupport::CliSupport::printErr("%s", outcomeLine(state.updateResult, state.errorText).c_str());
        }
        show(state);
    });
    // The program is on its way out after a held request: the page keeps
    // its button, but no new write begins.
    window->setUpdateCallback(
        [request = requestUpdate(loop)] { return !PLAT_stopRequestHeld() && request(); });
    window->setOutcomeShownCallback([] { PLAT_endAtTheNextStopRequest([] { GuiSupport::endProcess(0); }); });
    return loop;
}

int endTheRun(int exitCode) {
    CONSOLE_flush(CONSOLE_END_QUIET);
    // A script learns that the run was interrupted, even though the write
    // it waited for went well.
    PLAT_endIfStopRequested();
    return exitCode;
}

}  // namespace ZarnFirmwareUpdater
