#include "window_icons.h"

#include <QByteArray>
#include <QPixmap>

// Drawn in a 24-unit square.
const char* const sync_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#2196F3"><path d="M12 4A8 8 0 0 1 18.93 16L17.2 15A6 6 0 0 0 12 6ZM12 1V9L8 5Z"/><path d="M12 20A8 8 0 0 1 5.07 8L6.8 9A6 6 0 0 0 12 18ZM12 15V23L16 19Z"/></svg>)";
const char* const red_trash_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#E53935"><path d="M6 7H18V19A2 2 0 0 1 16 21H8A2 2 0 0 1 6 19Z"/><path d="M5 4H19V6H5ZM8.5 4L9.5 3H14.5L15.5 4Z"/></svg>)";
const char* const settings_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#333333"><path fill-rule="evenodd" d="M9.6 5.21L10.08 2.4H13.92L14.4 5.21A7.2 7.2 0 0 1 16.68 6.53L19.35 5.54L21.27 8.86L19.08 10.68A7.2 7.2 0 0 1 19.08 13.32L21.27 15.14L19.35 18.46L16.68 17.47A7.2 7.2 0 0 1 14.4 18.79L13.92 21.6H10.08L9.6 18.79A7.2 7.2 0 0 1 7.32 17.47L4.65 18.46L2.73 15.14L4.92 13.32A7.2 7.2 0 0 1 4.92 10.68L2.73 8.86L4.65 5.54L7.32 6.53A7.2 7.2 0 0 1 9.6 5.21ZM15.6 12A3.6 3.6 0 1 0 8.4 12A3.6 3.6 0 1 0 15.6 12Z"/></svg>)";
const char* const clipboard_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#2196F3" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M16 4H18A2 2 0 0 1 20 6V20A2 2 0 0 1 18 22H6A2 2 0 0 1 4 20V6A2 2 0 0 1 6 4H8"/><rect x="8" y="2" width="8" height="4" rx="1" ry="1" fill="#2196F3"/></svg>)";

QIcon svg_icon(const char* document) {
    QPixmap pixmap;
    pixmap.loadFromData(QByteArray(document), "SVG");
    return QIcon(pixmap);
}
