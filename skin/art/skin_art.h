// The skin's pictures are drawn at build time by skin_art. Each window's
// pictures live in a file of their own under skin/art/, registered with
// SKIN_ART: one function that draws that window's pictures into the output
// folder (its sub-folders already made) and returns false when any failed.
#pragma once

#include <cairo.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace skin_art {

// Draws one picture of w x h pixels into path (PNG).
bool draw(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& paint);

// A cross of the close buttons.
void cross(cairo_t* cr, double size, double r, double g, double b);

// A rounded rectangle path.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r);

struct Entry {
    const char* folder;  // sub-folder of the output made before the call
    std::function<bool(const std::string& out)> paint;
};

std::vector<Entry>& registry();

struct Registrar {
    Registrar(const char* folder, std::function<bool(const std::string& out)> paint) {
        registry().push_back({folder, std::move(paint)});
    }
};

}  // namespace skin_art

#define SKIN_ART_CAT2(a, b) a##b
#define SKIN_ART_CAT(a, b) SKIN_ART_CAT2(a, b)
// SKIN_ART("Folder", [](const std::string& out) { ... return ok; });
#define SKIN_ART(folder, fn) \
    static const skin_art::Registrar SKIN_ART_CAT(skin_art_reg_, __LINE__)(folder, fn)
