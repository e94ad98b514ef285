// The updater's window front end: one full-window page that shows the state
// the control loop publishes. The status page shows the device's status and
// identity, the verdict on its firmware and, where an update is possible, the
// button that starts it; during the update the page shows the progress, and
// afterwards the outcome with an OK button.
//
// What a page shows is worked out as a Page (a list of items: texts, their
// colours, the button) from the published state, and drawn by a thin layer of
// Dear ImGui calls. The pages follow one another through pageAfterFrame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/control_loop.h"
#include "gui_support/window.h"

namespace ZarnFirmwareUpdater {

enum UiMode : int32_t {
    StatusPage = 0,
    UpdatingPage = 1,
    SucceededPage = 2,
    FailedPage = 3,
};

enum class TextColour { Default, Red, Green, Yellow };

// The RGBA value of a colour of the page (Default: the style's text colour,
// returned as grey).
ImVec4 colourValue(TextColour colour);

// One thing drawn on a page, top to bottom.
struct PageItem {
    enum Kind {
        Text,          // one line (ImGui::Text)
        WrappedText,   // wrapped at the window edge (ImGui::TextWrapped)
        ColouredText,  // coloured and wrapped (TextColoredWrapped)
        NewLine,       // an empty line
        SameLine,      // the next item continues this line
        ProgressBar,   // full width, filled to `fraction`
        Button,        // the page's one button, labelled `text`
    };
    Kind kind = Text;
    std::string text;
    TextColour colour = TextColour::Default;
    float fraction = 0.0f;

    friend bool operator==(const PageItem&, const PageItem&) = default;
};

struct Page {
    std::string windowName;  // the Dear ImGui window the page is drawn in
    std::vector<PageItem> items;
};

// What page uiMode shows for state.
Page describePage(int32_t uiMode, const ControlState& state);

// The page to show after a frame of page uiMode that drew state.
// buttonPressed: the page's button was pressed in that frame; on the status
// page that calls request, and the update page follows when it accepts.
// updateStartSeen: a state of the update asked for last (updateResult None)
// has arrived since the request; until then the update page does not read
// the outcome, which may still be that of an earlier update.
int32_t pageAfterFrame(int32_t uiMode, const ControlState& state, bool updateStartSeen,
                       bool buttonPressed, const std::function<bool()>& request);

class Window : public GuiSupport::Window {
public:
    Window();
    ~Window() override;

    // Stores a copy of the state and wakes the frame loop to draw it. Called
    // from the control thread and from the driver's progress thread.
    void setState(const ControlState& state);

    // How the status page's button asks for an update. Until one is set, the
    // request is refused.
    void setUpdateCallback(std::function<bool()> request);

    // Called on the window's thread after the first frame of each showing of
    // an update's outcome (the succeeded or the failed page).
    void setOutcomeShownCallback(std::function<void()> shown);

protected:
    // Dark style, square full-window pages, grey borders and title.
    void setup() override;
    void renderFrame() override;
    void teardown() override;

    // The clock that times how long an update's outcome has been up.
    virtual std::chrono::steady_clock::time_point now() const;

private:
    // Draws the page; true when its button was pressed.
    static bool drawPage(const Page& page);
    // Calls the update request without holding the window's lock.
    bool requestUpdate();
    // Keeps the window open while an update runs, for as long as it runs,
    // and for the first second of its outcome: a close that came while the
    // update page was on screen, or with the frame that accepted the update
    // or first drew its page, is dropped, so that the outcome page follows
    // as it would without the close; so is a close while the outcome page
    // is up, until a second has passed since the frame that first drew it.
    // A close after that ends the program. `drawn`: the page this frame drew.
    void holdCloseWhileUpdating(int32_t drawn);
    // Notes when this frame drew an outcome page that was not up in the
    // frame before, and tells onOutcomeShown.
    void reportOutcomeShown();

    int32_t uiMode = StatusPage;  // main thread only
    bool outcomeShown = false;    // main thread only: the outcome page is up and was reported
    // When the frame that first drew the outcome page now up was drawn
    // (main thread only).
    std::chrono::steady_clock::time_point outcomeDrawnAt{};
    // The page the last frame drew: what was on screen while this frame's
    // events came (main thread only).
    int32_t pageOnScreen = StatusPage;
    std::mutex mutex;             // guards the fields below
    ControlState state;
    std::function<bool()> updateRequest = [] { return false; };
    std::function<void()> onOutcomeShown;
    bool updateStartSeen = true;
};

}  // namespace ZarnFirmwareUpdater
