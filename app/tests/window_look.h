// What the updater's window shows, told apart by the colours of its pages,
// from a picture of the window taken from the outside (a test that drives
// the program binary as a person does).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tests/window_image.h"

namespace zarn::testing {

namespace window_look {

enum class Page { Other, Status, Updating, Succeeded, Failed };

// How long the program keeps an update's outcome page up, whatever closes
// come, from the frame that first drew it; a close after that ends it.
constexpr std::chrono::seconds kOutcomeHold{1};

inline const char* pageName(Page page) {
    switch (page) {
        case Page::Status:
            return "status";
        case Page::Updating:
            return "updating";
        case Page::Succeeded:
            return "succeeded";
        case Page::Failed:
            return "failed";
        default:
            return "other";
    }
}

struct Seen {
    Page page = Page::Other;
    bool hasButton = false;
    int buttonX = 0;  // the middle of the page's one button
    int buttonY = 0;
    size_t red = 0;  // pixels of the red text
    // Green texts a line or more apart: the rows of one wrapped paragraph
    // count once.
    int greenTexts = 0;
    std::string counts;  // what was counted, for a failure message
};

inline bool closeTo(uint32_t pixel, uint32_t colour, int within) {
    for (int shift : {16, 8, 0}) {
        const int a = static_cast<int>((pixel >> shift) & 0xFF);
        const int b = static_cast<int>((colour >> shift) & 0xFF);
        if (std::abs(a - b) > within) return false;
    }
    return true;
}

// The page is told by what only it draws: the status page its yellow note,
// the update page its progress bar, the outcome pages their green or red
// text above an OK button. A button is drawn in one of three blues (as it
// is, under the pointer, held down).
inline Seen see(const WindowImage& image) {
    // Rows between two lines of text: fewer than a line's height (13) in a
    // wrapped paragraph, more between texts with a line between them.
    constexpr int kRowsBetweenTexts = 12;
    size_t yellow = 0, green = 0, red = 0, bar = 0, button = 0;
    int greenTexts = 0, lastGreenRow = -kRowsBetweenTexts - 1;
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const uint32_t p = image.at(x, y);
            const int r = static_cast<int>(p >> 16), g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
            yellow += r >= 200 && g >= 200 && b <= 60;
            if (g >= 200 && r <= 60 && b <= 60) {
                ++green;
                greenTexts += y - lastGreenRow > kRowsBetweenTexts;
                lastGreenRow = y;
            }
            red += r >= 200 && g <= 60 && b <= 60;
            // The bar's frame, and its filled part as the write goes on.
            bar += closeTo(p, 0x1D2F49, 6) || closeTo(p, 0xE6B300, 6);
            if (closeTo(p, 0x24466D, 6) || closeTo(p, 0x4296FA, 6) || closeTo(p, 0x0F87FA, 6)) {
                ++button;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    Seen seen;
    seen.red = red;
    seen.greenTexts = greenTexts;
    seen.counts = "yellow " + std::to_string(yellow) + ", green " + std::to_string(green) + " in " +
                  std::to_string(greenTexts) + " texts, red " + std::to_string(red) + ", bar " + std::to_string(bar) +
                  ", button " + std::to_string(button);
    // A button is a filled box of at least 20 by 20 pixels ("OK" is about 30 by 30).
    seen.hasButton = button >= 400 && right - left >= 20 && bottom - top >= 20;
    seen.buttonX = (left + right) / 2;
    seen.buttonY = (top + bottom) / 2;
    if (yellow >= 50) {
        seen.page = Page::Status;
    } else if (bar >= 2000) {
        seen.page = Page::Updating;
    } else if (seen.hasButton && green >= 50 && red < 50) {
        seen.page = Page::Succeeded;
    } else if (seen.hasButton && red >= 50 && green < 50) {
        seen.page = Page::Failed;
    }
    return seen;
}

// The status page of a sensor that is ready and up to date: "Ready" in
// green beside the device status, and the green verdict below the device's
// lines (two green texts; the text of an update whose sensor has not come
// back yet is one paragraph); no button, and nothing red (every state that
// brings the support text shows its name in red).
inline bool showsReadyAndUpToDate(const Seen& seen) {
    return seen.page == Page::Status && !seen.hasButton && seen.greenTexts == 2 && seen.red == 0;
}

// Looks at the window until what it shows is `wanted` (a page named `what`),
// each time after the program has drawn what came before (`user`: the
// person at the window, with settle and look). A window that goes away
// meanwhile ends the wait. Each page seen, or what went wrong, goes into
// `steps`. `once`: the page must be up at the first look.
template <typename User, typename Wanted>
bool awaitLook(User& user, const std::string& what, Wanted wanted, Seen& seen, std::vector<std::string>& steps,
               std::chrono::milliseconds bound, bool once = false) {
    const auto end = std::chrono::steady_clock::now() + bound;
    WindowImage image;
    for (bool first = true; first || (!once && std::chrono::steady_clock::now() < end); first = false) {
        if (!user.settle(1) || !user.look(image)) {
            steps.push_back("the window went away waiting for the " + what + " page");
            return false;
        }
        seen = see(image);
        if (wanted(seen)) {
            steps.push_back(what);
            return true;
        }
    }
    steps.push_back("no " + what + " page; the window shows the " + pageName(seen.page) + " page (" + seen.counts +
                    ")");
    return false;
}

// The same for `page`, with its button where `withButton`.
template <typename User>
bool awaitPage(User& user, Page page, bool withButton, Seen& seen, std::vector<std::string>& steps,
               std::chrono::milliseconds bound, bool once = false) {
    return awaitLook(
        user, pageName(page), [&](const Seen& s) { return s.page == page && (!withButton || s.hasButton); }, seen,
        steps, bound, once);
}

}  // namespace window_look
}  // namespace zarn::testing
