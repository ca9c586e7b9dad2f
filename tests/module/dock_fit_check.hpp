// Whether every visible control of the dock fits its width: inside the dock
// (inside the scroll area's visible part for what scrolls), as wide as its
// text needs, and nothing to scroll sideways to. The dock's geometry comes
// from the module's own report (dock_geometry.hpp), read by the stand-in
// tests with Qt and by the real-OBS tests from the vendor request.
#pragma once

#include <string>
#include <vector>

namespace kestrune::testing {

struct WidgetBox {
    std::string name;
    std::string className;
    std::string text;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int needs = 0;
    bool scrolled = false;
};

struct DockShape {
    int width = 0;
    // Where the dock's top left corner is on the screen.
    int screenX = 0;
    int screenY = 0;
    int viewportX = 0;
    int viewportWidth = 0;
    int horizontalRange = 0;
    std::vector<WidgetBox> widgets;
};

// One sentence for each control that does not fit; none when all do.
inline std::vector<std::string> fitProblems(const DockShape& shape) {
    std::vector<std::string> problems;
    if (shape.horizontalRange != 0) {
        problems.push_back("the content scrolls sideways by " +
                           std::to_string(shape.horizontalRange) + " px");
    }
    for (const WidgetBox& box : shape.widgets) {
        const std::string who = box.className + " \"" + box.name + "\" (" + box.text + ")";
        const int left = box.scrolled ? shape.viewportX : 0;
        const int right = box.scrolled ? shape.viewportX + shape.viewportWidth : shape.width;
        if (box.x < left || box.x + box.width > right) {
            problems.push_back(who + " spans " + std::to_string(box.x) + ".." +
                               std::to_string(box.x + box.width) + ", outside " +
                               std::to_string(left) + ".." + std::to_string(right) + " (needs " +
                               std::to_string(box.needs) + ")");
        }
        if (box.width < box.needs) {
            problems.push_back(who + " is " + std::to_string(box.width) +
                               " px wide, its text needs " + std::to_string(box.needs));
        }
    }
    return problems;
}

} // namespace kestrune::testing
