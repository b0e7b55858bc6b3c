#include "history_list.h"
// Placeholder until the history view lands.
QString parse_clipboard_text(const QString& text) { return text.toHtmlEscaped(); }
QString process_text_links(const QString& line_text) { return line_text; }
QString format_strict_urls(const QString& url) { return url; }
LinkAwareLabel::LinkAwareLabel(QWidget* parent) : QLabel(parent) {}
void LinkAwareLabel::mousePressEvent(QMouseEvent* event) { QLabel::mousePressEvent(event); }
void LinkAwareLabel::mouseReleaseEvent(QMouseEvent* event) { QLabel::mouseReleaseEvent(event); }
NumberedRowWidget::NumberedRowWidget(int number, const QString& text, QWidget* parent)
    : QWidget(parent), raw_text(text), num_label(new QLabel(QString::number(number), this)),
      text_label(new LinkAwareLabel(this)) {}
void NumberedRowWidget::update_number(int new_number) { num_label->setText(QString::number(new_number)); }
NumberedListWidget::NumberedListWidget(QWidget* parent) : QListWidget(parent) {}
void NumberedListWidget::prepend_item(const QString&) {}
void NumberedListWidget::append_item(const QString&) {}
void NumberedListWidget::remove_item_at(int) {}
void NumberedListWidget::clear() { QListWidget::clear(); }
void NumberedListWidget::_sync_numbers() {}
