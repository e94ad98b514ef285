// Windows has no display server to drive a program's window through from the
// outside the way the tests do it elsewhere.
#include "platform/tests/display_user.h"

namespace zarn::testing {

struct DisplayUser::State {};

DisplayUser::DisplayUser() : state_(std::make_unique<State>()) {}
DisplayUser::~DisplayUser() = default;

bool DisplayUser::connect(const std::string&, std::string& why) {
    why = "the program's window is driven through an X display server, which Windows programs do not use";
    return false;
}
bool DisplayUser::findWindow(const std::string&, std::chrono::milliseconds) { return false; }
bool DisplayUser::look(WindowImage&) { return false; }
bool DisplayUser::click(int, int) { return false; }
bool DisplayUser::pressCloseButton() { return false; }
bool DisplayUser::settle(int) { return false; }

}  // namespace zarn::testing
