#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

// Rich text of one clip: one block per line, web addresses as anchors, everything else escaped.
QString parse_clipboard_text(const QString& text);
// The link pass over one non-blank line: the line's block content.
QString process_text_links(const QString& line_text);
// The anchor of one matched web address.
QString format_strict_urls(const QString& url);

// A rich-text label that passes a plain click on to the list as a click on its row.
class LinkAwareLabel : public QLabel {
    Q_OBJECT
public:
    explicit LinkAwareLabel(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> press_pos;
};

class NumberedRowWidget : public QWidget {
    Q_OBJECT
public:
    NumberedRowWidget(int number, const QString& text, QWidget* parent = nullptr);
    void update_number(int new_number);

    QString raw_text;
    QLabel* num_label;
    LinkAwareLabel* text_label;
};

class NumberedListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit NumberedListWidget(QWidget* parent = nullptr);

    void prepend_item(const QString& text);
    void append_item(const QString& text);
    // The same as append_item for each text in order.
    void append_items(const QStringList& texts);
    void remove_item_at(int row_index);
    void clear();
    void _sync_numbers();

private:
    class OffscreenRepaintFilter;

    void insert_row(int row_index, int number, const QString& text);
    bool shows_on_screen(const QWidget* widget);
    // While a row is being inserted, the row widgets are placed by the layout pass that the
    // insertion schedules rather than at once: placing them all for every row is quadratic.
    void updateEditorGeometries() override;

    OffscreenRepaintFilter* repaint_filter;
    bool inserting_row = false;
};
