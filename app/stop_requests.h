// How the updater takes requests to stop it (Ctrl+C, Ctrl+Break, a closed
// console, SIGTERM, SIGHUP), and how its window path hears of them.
//
// A request that comes while the firmware is written waits for the write
// and the reboot after it (platform/console.h): a flash cut short leaves the
// sensor without working firmware. Then the person learns how the update
// went, and the program ends as interrupted. The console does so by itself:
// it writes the outcome and ends. The window goes on to the outcome page, as
// it would without the request, and the console gets the outcome line the
// console front end writes (on Windows the window may be the only place the
// outcome can be read; from a terminal, the console is where the person
// asked); the program then ends as interrupted when the window is closed, or
// at the next request once the outcome is on screen. Meanwhile it starts no
// new update.
#pragma once

#include <functional>
#include <memory>

#include "app/control_loop.h"
#include "app/window.h"

namespace ZarnFirmwareUpdater {

enum class FrontEndKind { Console, Window };

// What the console says when a request is held back during the write.
const char* heldBackText(FrontEndKind frontEnd);

// First thing in main, before any other thread exists (they inherit how
// requests reach the program): takes stop requests over for the front end
// the program runs, and starts the console writers.
void takeOverStopRequests(FrontEndKind frontEnd);

// The window path's control loop, tied to `window`: the loop's states reach
// the window through `show` (the program gives forwardStateToWindow), and
// the window's update button reaches the loop. After a request held during
// the write, the outcome also goes to the console, no further update starts,
// and once the window has shown the outcome a further request ends the
// program.
std::shared_ptr<ControlLoop> connectWindow(const std::shared_ptr<Window>& window,
                                           std::function<void(const ControlState&)> show);

// The program's last step, once its front end is released and the sensor's
// transport is down: what the console still holds goes out, and after a held
// request the program ends as that request asked. Otherwise returns
// exitCode.
int endTheRun(int exitCode);

}  // namespace ZarnFirmwareUpdater
