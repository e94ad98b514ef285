// Hidden windows that libraries make for their own use on the program's
// window thread, kept through a close from outside.
#pragma once

// Windows: taskkill without /F (and the like) posts WM_CLOSE to every
// top-level window of the process, hidden ones too. The program's own window
// answers its close itself; a hidden window of a library obeys it and is
// gone, and with it what the library does through it: the window library's
// helper window is where a wake-up from another thread is posted, so without
// it the window redraws a state change only at its next idle wake. This
// makes every top-level window of the calling thread that is hidden now drop
// WM_CLOSE; everything else reaches it as before. Call it on the window's
// thread once the program's window is shown and the library's windows are
// made. Calling it again leaves the windows it already keeps as they are.
// Nothing to do elsewhere: no close from outside reaches such a window.
void PLAT_keepHiddenWindowsThroughOutsideCloses();
