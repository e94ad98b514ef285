// Starting a program the way Explorer or a shortcut starts a console
// program: with a console of its own, whose window the system opens beside
// it, and no standard streams given, so that they are that console.
// Windows only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/tests/child_process.h"

namespace zarn::testing {

class ConsoleOfItsOwnChild {
public:
    ConsoleOfItsOwnChild() = default;
    // A child the test gave up on (or forgot) does not outlive it.
    ~ConsoleOfItsOwnChild() {
        if (process_.hProcess == nullptr) return;
        TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    ConsoleOfItsOwnChild(const ConsoleOfItsOwnChild&) = delete;
    ConsoleOfItsOwnChild& operator=(const ConsoleOfItsOwnChild&) = delete;

    // argv[0] is the program's path; arguments and environment are UTF-8.
    // False with the reason in failure() when it could not start.
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
        std::string commandLine;
        for (const std::string& word : argv) {
            commandLine += (commandLine.empty() ? "" : " ") + detail::quoteArgument(word);
        }
        std::string block;
        for (const auto& [name, value] : environment) block += name + "=" + value + '\0';
        block += '\0';
        std::wstring program, wideCommandLine, wideBlock;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const bool created = PLAT_toWide(argv.at(0), &program) && PLAT_toWide(commandLine, &wideCommandLine) &&
                             PLAT_toWide(block, &wideBlock) &&
                             CreateProcessW(program.c_str(), wideCommandLine.data(), nullptr, nullptr, FALSE,
                                            CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, wideBlock.data(),
                                            nullptr, &startup, &process_);
        if (!created) failure_ = "CreateProcess failed with error " + std::to_string(GetLastError());
        return created;
    }

    unsigned long id() const { return process_.dwProcessId; }
    const std::string& failure() const { return failure_; }

    // The exit status once the child has ended; -1 when it did not end
    // within `bound`, and then it is ended at once.
    int waitForEnd(std::chrono::milliseconds bound) {
        if (process_.hProcess == nullptr) return -1;
        if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
            TerminateProcess(process_.hProcess, 1);
            WaitForSingleObject(process_.hProcess, INFINITE);
            close();
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        close();
        return static_cast<int>(code);
    }

private:
    void close() {
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
        process_ = {};
    }

    PROCESS_INFORMATION process_{};
    std::string failure_;
};

}  // namespace zarn::testing
