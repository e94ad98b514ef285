// The person at the display, through the X server: the pointer and its
// button through the XTEST extension, as a real device moves them; the close
// button and the window manager's pings as the client messages a window
// manager sends (WM_DELETE_WINDOW, _NET_WM_PING). A program answers a ping
// from its event loop, in order with the events before it: once the answer
// is back, those events are handled, and the loop has gone round once more.
#include "platform/tests/display_user.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <thread>

namespace zarn::testing {

struct DisplayUser::State {
    Display* display = nullptr;
    ::Window root = 0;
    ::Window window = 0;
    Atom protocols = 0;
    Atom deleteWindow = 0;
    Atom ping = 0;
    long pings = 0;
    bool gone = false;  // the window was destroyed: nobody answers any more

    bool sendProtocol(Atom protocol, long token) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(protocol);
        event.xclient.data.l[1] = token != 0 ? token : CurrentTime;
        event.xclient.data.l[2] = static_cast<long>(window);
        const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
        XFlush(display);
        return sent;
    }

    bool awaitPong(long token, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            if (gone) return false;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == DestroyNotify && event.xdestroywindow.window == window) return !(gone = true);
                if (event.type == ClientMessage && event.xclient.message_type == protocols &&
                    static_cast<Atom>(event.xclient.data.l[0]) == ping && event.xclient.data.l[1] == token) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd = {ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }
};

DisplayUser::DisplayUser() : state_(std::make_unique<State>()) {}

DisplayUser::~DisplayUser() {
    if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool DisplayUser::connect(const std::string& name, std::string& why) {
    State& s = *state_;
    s.display = XOpenDisplay(name.c_str());
    if (s.display == nullptr) {
        why = "cannot open display " + name;
        return false;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(s.display, &event, &error, &major, &minor)) {
        why = "the display server has no XTEST extension";
        return false;
    }
    // A window that went away meanwhile (the program ended) is an answer,
    // not a reason to end the test: Xlib's own handler would exit.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    s.root = DefaultRootWindow(s.display);
    // Where a program's answers to the window manager's pings go.
    XSelectInput(s.display, s.root, SubstructureNotifyMask);
    s.protocols = XInternAtom(s.display, "WM_PROTOCOLS", False);
    s.deleteWindow = XInternAtom(s.display, "WM_DELETE_WINDOW", False);
    s.ping = XInternAtom(s.display, "_NET_WM_PING", False);
    return true;
}

bool DisplayUser::findWindow(const std::string& title, std::chrono::milliseconds bound) {
    State& s = *state_;
    const auto end = std::chrono::steady_clock::now() + bound;
    do {
        ::Window rootReturn = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(s.display, s.root, &rootReturn, &parent, &children, &count) != 0) {
            for (unsigned int i = 0; i < count && s.window == 0; ++i) {
                char* name = nullptr;
                XWindowAttributes attributes;
                if (XFetchName(s.display, children[i], &name) == 0 || name == nullptr) continue;
                if (title == name && XGetWindowAttributes(s.display, children[i], &attributes) != 0 &&
                    attributes.map_state == IsViewable) {
                    s.window = children[i];
                }
                XFree(name);
            }
            if (children != nullptr) XFree(children);
        }
        if (s.window != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool DisplayUser::look(WindowImage& image) {
    State& s = *state_;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(s.display, s.window, &attributes) == 0) return false;
    XImage* shot = XGetImage(s.display, s.window, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (shot == nullptr) return false;
    image.width = attributes.width;
    image.height = attributes.height;
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            image.pixels[static_cast<size_t>(y) * static_cast<size_t>(image.width) + x] =
                static_cast<uint32_t>(XGetPixel(shot, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(shot);
    return true;
}

bool DisplayUser::click(int x, int y) {
    State& s = *state_;
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(s.display, s.window, s.root, x, y, &rootX, &rootY, &child)) return false;
    XTestFakeMotionEvent(s.display, DefaultScreen(s.display), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(s.display, 1, True, CurrentTime);
    if (!settle()) return false;
    XTestFakeButtonEvent(s.display, 1, False, CurrentTime);
    return settle();
}

bool DisplayUser::pressCloseButton() { return state_->sendProtocol(state_->deleteWindow, 0); }

bool DisplayUser::settle(int frames) {
    State& s = *state_;
    // The first answer comes from the event loop's poll that handled what
    // was sent before; the frame of that poll is drawn only after it. Each
    // further ping is sent once the last was answered, so it waits for the
    // next poll, after that frame: one frame more per further answer.
    for (int i = 0; i <= frames; ++i) {
        const long token = ++s.pings;
        if (!s.sendProtocol(s.ping, token)) return false;
        if (!s.awaitPong(token, std::chrono::seconds(30))) return false;
    }
    return true;
}

}  // namespace zarn::testing
