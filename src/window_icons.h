#pragma once

#include <QIcon>

// The window's icons: inline SVG documents in a 24-unit square.
extern const char* const sync_svg;      // two arrows, on "Cloud Sync"
extern const char* const red_trash_svg; // a waste bin, on "Clear all synced history"
extern const char* const settings_svg;  // a cog, on the settings button
extern const char* const clipboard_svg; // the history's header

// An icon rendered from an SVG document (the SVG image plug-in draws it).
QIcon svg_icon(const char* document);
