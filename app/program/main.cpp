// The updater's entry: without arguments it opens its window, with arguments
// it runs in the console.
#include <memory>

#include "app/cli.h"
#include "app/control_loop.h"
#include "app/firmware_package.h"
#include "app/sensor_transport.h"
#include "app/stop_requests.h"
#include "app/window.h"
#include "gui_support/command_line.h"
#include "gui_support/process_end.h"
#include "platform/console.h"
#include "platform/hidden_windows.h"
#include "platform/platform.h"

namespace ZarnFirmwareUpdater {
namespace {

// The program's window. Started from Explorer or a shortcut, the program
// has a console of its own beside it, full of log lines, whose close button
// ends the process a few seconds later whatever the program answers, in the
// middle of a firmware write too: once the window is up, that console is
// given up, so that the window's own close (held during the write) is the
// only one left. The log file still gets the log lines and the notes written
// on a stop request; the console's other lines (the states the window shows
// as pages) go nowhere then. A console shared with the shell the program was
// started from stays.
class ProgramWindow final : public Window {
protected:
    void setup() override {
        Window::setup();
        PLAT_giveUpOwnConsole();
        PLAT_keepHiddenWindowsThroughOutsideCloses();
    }
};

// The window front end's two objects live for the program's run; both front
// ends' glue holds only weak references to them.
struct Gui {
    std::shared_ptr<Window> window;
    std::shared_ptr<ControlLoop> controlLoop;
};

// Never destroyed: releaseGlobals takes the two objects down in their order.
// Should the process end from inside the frame loop (the display's own
// library may end it on a lost connection), exit handlers must not release
// the control loop, whose thread would then shut the driver down while the
// program's other static objects are being destroyed.
Gui& gui() {
    static auto* objects = new Gui;
    return *objects;
}

void createGui() {
    Gui& g = gui();
    // The window first: its construction makes GLFW ready, which setState
    // needs as soon as the control thread publishes.
    g.window = std::make_shared<ProgramWindow>();
    // Only now the sensor's threads: the window library's start loads system
    // libraries (under the system's loader lock) whose start registers
    // window classes, and under Wine a thread's first window call meanwhile
    // (the simulated plug and play's broadcast) waits for the loader lock
    // while holding the lock those registrations wait for: neither ends.
    attachSensorTransport();
    g.controlLoop = connectWindow(g.window, forwardStateToWindow(std::weak_ptr<Window>(g.window)));
    g.window->configure(640, 480, false,
                        GuiSupport::CliSupport::format(
                            "Zarn Firmware Updater %s",
                            versionToString(embeddedFirmwareVersion()).c_str()));
    g.window->closeAfterFrames(windowCloseAfterFrames());
}

void runGui() { gui().window->run(); }

void releaseGlobals() {
    // The window goes first, so that a state published while the loop shuts
    // down finds no window to wake.
    gui().window.reset();
    gui().controlLoop.reset();
}

}  // namespace
}  // namespace ZarnFirmwareUpdater

int main(int argc, char** argv) {
    using namespace ZarnFirmwareUpdater;
    // Before anything opens a file: a standard stream closed by the caller
    // (`>&-`) would otherwise become the log file and get the console's text.
    PLAT_openMissingStandardStreams();
    // Before anything loads a library by name. Should the system refuse,
    // the libraries the program itself loads still name the system folder.
    PLAT_loadLibrariesFromSystemFolderOnly();
    // Before any other thread exists: they inherit how stop requests reach us.
    takeOverStopRequests(argc < 2 ? FrontEndKind::Window : FrontEndKind::Console);
    int exitCode = 0;
    if (argc < 2) {
        createGui();
        runGui();
        releaseGlobals();
    } else {
        attachSensorTransport();
        // The console's status tells a script whether the update worked.
        exitCode = runCommandLine(argc, argv);
    }
    if (!detachSensorTransport()) {
        // A driver thread did not let go of the transport: returning would
        // run the static destructors under it.
        GuiSupport::endProcess(exitCode);
    }
    return endTheRun(exitCode);
}
