// Hidden top-level windows of the calling thread that drop WM_CLOSE.
#include "platform/hidden_windows.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

// Where a kept window's procedure before ours is held: with the window
// itself, so that each window forwards to its own and none outlives it.
constexpr const wchar_t* kFormerProcedure = L"ZarnFormerWindowProcedure";

LRESULT CALLBACK dropClose(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const auto former = reinterpret_cast<WNDPROC>(GetPropW(window, kFormerProcedure));
    // Nobody of ours asks these windows to close: a close comes from outside
    // and is meant for the program, whose own window answers it. The
    // library destroys its windows itself when it ends.
    if (message == WM_CLOSE) return 0;
    if (message == WM_NCDESTROY) RemovePropW(window, kFormerProcedure);
    return CallWindowProcW(former, window, message, wParam, lParam);
}

}  // namespace

// Only the calling thread's windows, and only those hidden now, whatever
// their class: on the window thread, once the program's window is shown,
// the hidden ones are what libraries made there for themselves (the window
// library's helper window, a per-thread input-method window), which should
// live as long as the program. Matching the window library's class name
// instead would tie this to one version of it, and would take in the
// program's own window, which shares that class. Other threads' hidden
// windows belong to code that decides itself what a close means (the USB
// hot-plug monitor's window answers its own).
void PLAT_keepHiddenWindowsThroughOutsideCloses() {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM) -> BOOL {
            if (IsWindowVisible(window) || GetPropW(window, kFormerProcedure) != nullptr) return TRUE;
            // Nothing reaches the window between the two calls: it belongs
            // to this thread.
            const LONG_PTR former = SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dropClose));
            if (former != 0 && !SetPropW(window, kFormerProcedure, reinterpret_cast<HANDLE>(former))) {
                SetWindowLongPtrW(window, GWLP_WNDPROC, former);
            }
            return TRUE;
        },
        0);
}

#else

void PLAT_keepHiddenWindowsThroughOutsideCloses() {}

#endif
