/*
 * The console front end turns the control loop's published state into text. The loop's thread
 * hands states in through setState, while run, on the calling thread, copies state and phase every
 * few milliseconds and acts on the phase: it prints the device report, gives the firmware verdict
 * and requests the update, redraws the progress, then prints the outcome. Each step moves the
 * phase on until Done, when run returns and exitStatus gives 1 for a failure or an unusable
 * device. runCommandLine links the Cli and the ControlLoop to each other through weak references,
 * runs the loop and then releases the control loop.
 */
#include "app/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "app/firmware_package.h"
#include "runtime/console_output.h"

namespace ZarnFirmwareUpdater {

using GuiSupport::CliSupport::format;

namespace {

constexpr int kBarWidth = 60;
// printProgress prints a prefix of this string with %.*s, so it must hold exactly kBarWidth
// characters, which the assertion below checks.
constexpr char kBarCharacters[] = "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
static_assert(sizeof(kBarCharacters) - 1 == kBarWidth);

// Device states (PZDeviceState) in which the sensor cannot be reported or
// updated: Unknown, Error, Low Power Mode, Recovery Mode, Production Data Corrupt.
bool needsSupport(int32_t deviceState) {
    return deviceState == 0 || deviceState == 4 || deviceState == 5 || deviceState == 6 || deviceState == 7;
}

std::string sdkText(const VersionNumber& firmware) {
    const VersionNumber* sdk = compatibleSdkVersion(firmware);
    // Any firmware for which compatibleSdkVersion returns null is shown as "<unknown>".
    return sdk != nullptr ? versionToString(*sdk) : "<unknown>";
}

Cli::Output standardOutput() {
    Cli::Output output;
    output.message = [](const std::string& line) { GuiSupport::CliSupport::printErr("%s", line.c_str()); };
    // A redraw that the console does not take in time is superseded by the next.
    output.progressBar = [](const std::string& bar) {
        CONSOLE_write(CONSOLE_stream::Output, bar, CONSOLE_text::MayDrop);
    };
    return output;
}

// The program-wide front end and control loop of the console path.
std::shared_ptr<Cli> theCli;
std::shared_ptr<ControlLoop> theControlLoop;

}  // namespace

// run calls this only with Succeeded or Failed; any other result gives an empty line.
std::string outcomeLine(int32_t updateResult, const std::string& errorText) {
    if (updateResult == ControlState::Succeeded) {
        return "The upgrade has been successful. Please replug your sensor and turn off the updater before running "
               "other application";
    }
    if (updateResult == ControlState::Failed) return format("Update Error %s", errorText.c_str());
    return {};
}

Cli::Cli(std::string name, std::string version) : Cli(std::move(name), std::move(version), standardOutput()) {}

Cli::Cli(std::string name, std::string version, Output output)
    : CommandLine(std::move(name), std::move(version)), output(std::move(output)) {}

void Cli::setState(const ControlState& newState) {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
}

void Cli::setPhase(int newPhase) {
    std::lock_guard<std::mutex> lock(mutex);
    phase = newPhase;
}

void Cli::setUpdateCallback(std::function<bool()> request) {
    std::lock_guard<std::mutex> lock(mutex);
    updateRequest = std::move(request);
}

int Cli::exitStatus() const {
    std::lock_guard<std::mutex> lock(mutex);
    return exitCode;
}

void Cli::message(const std::string& line) const { output.message(line); }

void Cli::run(int ms) {
    for (bool done = false; !done;) {
        ControlState copy;
        int32_t current = Done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            copy = state;
            current = phase;
        }
        switch (current) {
            case DeviceInfo:
            case Upgrade:
                printDeviceInfo(copy, current);
                break;
            case Progress:
                printProgress(copy);
                break;
            case Success:
                message(outcomeLine(ControlState::Succeeded, copy.errorText));
                setPhase(Done);
                break;
            case Failure: {
                message(outcomeLine(ControlState::Failed, copy.errorText));
                // Exit code and phase change under one lock, so the loop never ends on this phase
                // with the code still 0.
                std::lock_guard<std::mutex> lock(mutex);
                exitCode = 1;
                phase = Done;
                break;
            }
            case Done:
                done = true;
                break;
            // Any other value passed to setPhase is ignored, and the loop keeps polling.
            default:
                break;
        }
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

void Cli::printDeviceInfo(const ControlState& s, int32_t current) {
    // This check comes before the status check, so a device in one of these states ends the run
    // with status 1 even before any verdict is given.
    if (needsSupport(s.device.deviceState)) {
        message(format("Please quit Zarn Firmware Updater, disconnect and reconnect your sensor, and relaunch Zarn "
                       "Firmware Updater. If the error persists, contact %s.",
                       supportEmailAddress));
        std::lock_guard<std::mutex> lock(mutex);
        exitCode = 1;
        phase = Done;
        return;
    }
    if (s.status == ControlState::Unknown) return;  // no verdict on this device yet

    const std::string deviceFirmware = versionToString(s.device.firmware);
    // The report phase prints the device and ends; only Upgrade goes on to the verdict below.
    if (current == DeviceInfo) {
        message(format("Your device: %s (%s)", s.device.name.c_str(), s.device.model.c_str()));
        message(format("Serial number: %s", s.device.serial.c_str()));
        message(format("Firmware: %s", deviceFirmware.c_str()));
        setPhase(Done);
        return;
    }

    const VersionNumber embedded = embeddedFirmwareVersion();
    const std::string latest = versionToString(embedded);
    const std::string sdkLatest = sdkText(embedded);
    switch (s.status) {
        case ControlState::OutOfDate:
            message(format("Compatible with Plovar SDK (cross-platform) %s", sdkText(s.device.firmware).c_str()));
            message("Your firmware is out of date");
            message(format("Latest firmware: %s", latest.c_str()));
            message(format("Compatible with Plovar SDK (cross-platform) %s", sdkLatest.c_str()));
            // When the request returns false, the phase stays Upgrade, so a later pass repeats the
            // verdict and the request unless the state has moved on.
            requestTheUpdate();
            break;
        case ControlState::Corrupt:
            message(format("Latest firmware: %s", latest.c_str()));
            message(format("Compatible with Plovar SDK (cross-platform) %s", sdkLatest.c_str()));
            message(format("Reinstall firmware %s", latest.c_str()));
            requestTheUpdate();
            break;
        case ControlState::UpToDate:
            message(format("Firmware: %s already up-to-date.", deviceFirmware.c_str()));
            setPhase(Done);
            break;
        case ControlState::TooNew:
            message(format("Your firmware is too new to be used with Plovar SDK (cross-platform) %s (which this "
                           "updater is packaged with)",
                           sdkLatest.c_str()));
            message(format("Please download the latest version of Plovar SDK (cross-platform) at: %s",
                           sdkDownloadAddress));
            setPhase(Done);
            break;
        default:  // Updating: the outcome is followed in the progress phase
            break;
    }
}

void Cli::requestTheUpdate() {
    std::function<bool()> request;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The callback is copied, so setUpdateCallback can replace it while the copy runs.
        request = updateRequest;
    }
    // Without the lock: the request takes the control loop's lock, whose
    // thread calls setState.
    if (request()) setPhase(Progress);
}

void Cli::printProgress(const ControlState& s) {
    if (s.updateResult == ControlState::Succeeded) {
        setPhase(Success);
        return;
    }
    if (s.updateResult == ControlState::Failed) {
        setPhase(Failure);
        return;
    }
    // A new status text goes on a line of its own, and no bar is drawn on that pass; the next pass
    // draws the bar.
    if (s.progressText != lastText) {
        lastText = s.progressText;
        message(format("\n%s", lastText.c_str()));
        return;
    }
    // The loop keeps the fraction within 0..1; a bar never grows past its width.
    const int bars = std::clamp(static_cast<int>(s.progress * kBarWidth), 0, kBarWidth);
    output.progressBar(format("\r%3d%% [%.*s%*s]", static_cast<int>(s.progress * 100), bars, kBarCharacters,
                              kBarWidth - bars, ""));
}

int runCommandLine(int argc, char** argv) {
    const std::string version = versionToString(embeddedFirmwareVersion());
    theCli = std::make_shared<Cli>("ZarnFirmwareUpdater", version);
    theCli->addOption('u', "upgrade", "Upgrade the sensor", 0);
    theCli->addOption('i', "deviceInfo", "Get Device Info", 0);

    Cli::Command command;
    // A parse failure, or any option other than -i or -u, prints the usage and returns 0 before
    // the control loop is started.
    if (!theCli->parse(argc, argv, command) || (command.letter != 'i' && command.letter != 'u')) {
        theCli->printUsage();
        return 0;
    }

    // Each side holds only a weak reference to the other, so neither keeps the other alive, and
    // releasing theControlLoop below really does destroy it.
    theControlLoop = std::make_shared<ControlLoop>(forwardStateToCli(std::weak_ptr<Cli>(theCli)));
    theCli->setUpdateCallback(requestUpdate(std::weak_ptr<ControlLoop>(theControlLoop)));
    // The phase is set before run starts; the default DeviceInfo would otherwise report even for
    // -u.
    theCli->setPhase(command.letter == 'u' ? Cli::Upgrade : Cli::DeviceInfo);
    theCli->run(10);
    // Releasing the loop shuts the driver down.
    theControlLoop.reset();
    // The exit status is read after the control loop is gone, so no state arrives after this
    // point.
    return theCli->exitStatus();
}

}  // namespace ZarnFirmwareUpdater
