// A person at another program's window, as the X server sees them (systems
// whose programs show their windows through one): finds the window by its title, looks at what it shows, moves
// the pointer and clicks, and presses the close button. Each action reaches
// the program as the same input a person's would. settle() tells when the
// program has dealt with everything sent so far, so that a test looks at the
// window only once the frames for it are drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tests/window_image.h"

namespace zarn::testing {

class DisplayUser {
public:
    DisplayUser();
    ~DisplayUser();
    DisplayUser(const DisplayUser&) = delete;
    DisplayUser& operator=(const DisplayUser&) = delete;

    // Reaches the display the program shows its windows on (":N"). False
    // with the reason when it cannot.
    bool connect(const std::string& display, std::string& why);
    // Waits for a shown top-level window with this title, for at most `bound`.
    bool findWindow(const std::string& title, std::chrono::milliseconds bound);
    // What the window shows now.
    bool look(WindowImage& image);
    // Moves the pointer to (x, y) of the window and clicks the left button;
    // the button goes up only once the program has drawn a frame with it down.
    bool click(int x, int y);
    // The close button of the window's frame.
    bool pressCloseButton();
    // True once the program has handled everything sent to it before and
    // drawn `frames` frames since; false when it stopped answering (it
    // ended) within a bound far beyond a busy machine's frame.
    bool settle(int frames = 3);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zarn::testing
