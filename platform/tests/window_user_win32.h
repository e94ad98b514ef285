// A person at another program's window on Windows: finds the window by its
// title, looks at what it shows, clicks in it and closes it, with the window
// messages a person's input becomes. Windows only.
//
// settle() waits for the window's thread to answer. The window is a GLFW
// window: its thread takes messages in GLFW's event polling, once a frame,
// and that polling takes every message queued, so after an answer a message
// posted before it has been handled, and the next answer normally comes from
// a later frame's polling. Not always: a thread also answers while it waits
// for a message it sent to another thread itself (Wine's window system does
// that inside some calls), and a picture taken right after the window was
// brought to the front may show parts not drawn again yet. So a test looks
// again, frames later, until the window shows what it waits for, and it
// judges a window that went away by its going, never by a count of frames.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/tests/window_image.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace zarn::testing {

// Every top-level window of a process, hidden ones too, in the desktop's order.
inline std::vector<HWND> topLevelWindowsOf(DWORD processId) {
    struct Search {
        DWORD processId;
        std::vector<HWND> found;
    } search{processId, {}};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* s = reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->processId) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class WindowUser {
public:
    // Far beyond a loaded machine's frame; only a program that stopped
    // answering (it ended, or hangs) runs into it.
    static constexpr std::chrono::seconds kAnswerBound{60};

    explicit WindowUser(unsigned long processId) : processId_(static_cast<DWORD>(processId)) {}

    // Waits for the process's visible top-level window with this title, for
    // at most `bound`; false when the process ended first or the bound passed.
    bool findWindow(const std::wstring& title, std::chrono::milliseconds bound) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId_);
        if (process == nullptr) return false;
        const auto end = std::chrono::steady_clock::now() + bound;
        // Looked for whenever 20 ms pass without the process ending.
        while (window_ == nullptr && std::chrono::steady_clock::now() < end &&
               WaitForSingleObject(process, 20) == WAIT_TIMEOUT) {
            for (HWND found = FindWindowExW(nullptr, nullptr, nullptr, title.c_str()); found != nullptr;
                 found = FindWindowExW(nullptr, found, nullptr, title.c_str())) {
                DWORD owner = 0;
                GetWindowThreadProcessId(found, &owner);
                if (owner == processId_ && IsWindowVisible(found)) {
                    window_ = found;
                    break;
                }
            }
        }
        CloseHandle(process);
        return window_ != nullptr;
    }

    // True once the window's thread has handled everything sent to it before
    // and drawn `frames` frames since; false when the window is gone or did
    // not answer within kAnswerBound.
    bool settle(int frames = 2) {
        for (int answer = 0; answer <= frames; ++answer) {
            DWORD_PTR result = 0;
            if (SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL,
                                    static_cast<UINT>(std::chrono::milliseconds(kAnswerBound).count()),
                                    &result) == 0) {
                return false;
            }
        }
        return true;
    }

    // Still there and shown.
    bool present() const { return IsWindow(window_) && IsWindowVisible(window_); }

    // What the window's client area shows now (the frames the program drew
    // into it). False when the window is gone.
    bool look(WindowImage& image) const {
        RECT client{};
        if (!present() || !GetClientRect(window_, &client) || client.right <= 0 || client.bottom <= 0) return false;
        const int width = client.right;
        const int height = client.bottom;
        HDC source = GetDC(window_);
        if (source == nullptr) return false;
        HDC memory = CreateCompatibleDC(source);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bool copied = false;
        if (bitmap != nullptr) {
            HGDIOBJ before = SelectObject(memory, bitmap);
            copied = BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
            GdiFlush();
            if (copied) {
                const auto* pixels = static_cast<const uint32_t*>(bits);
                image.width = width;
                image.height = height;
                image.pixels.assign(pixels, pixels + static_cast<size_t>(width) * height);
                for (uint32_t& pixel : image.pixels) pixel &= 0xFFFFFF;
            }
            SelectObject(memory, before);
            DeleteObject(bitmap);
        }
        DeleteDC(memory);
        ReleaseDC(window_, source);
        return copied;
    }

    // Clicks the left button at (x, y) of the client area. The page's widgets
    // follow the pointer only in the window that has the focus, where the
    // system's pointer is: the window is brought to the front and the
    // pointer put there first. The button goes up only once the program has
    // drawn frames with it down, as a person's does.
    bool click(int x, int y) {
        POINT at{x, y};
        if (!present() || !ClientToScreen(window_, &at)) return false;
        SetForegroundWindow(window_);
        if (!SetCursorPos(at.x, at.y)) return false;
        const LPARAM where = MAKELPARAM(x, y);
        return PostMessageW(window_, WM_MOUSEMOVE, 0, where) && settle() &&
               PostMessageW(window_, WM_LBUTTONDOWN, MK_LBUTTON, where) && settle() &&
               PostMessageW(window_, WM_LBUTTONUP, 0, where) && settle();
    }

    // What the frame's close button, Alt+F4 and the system menu's Close
    // become. False when the window is gone.
    bool close() { return PostMessageW(window_, WM_CLOSE, 0, 0) != FALSE; }

private:
    DWORD processId_;
    HWND window_ = nullptr;
};

}  // namespace zarn::testing
