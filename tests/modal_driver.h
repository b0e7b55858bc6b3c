#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

// Answers the application's modal message boxes as they come up, in order, and records what each
// one showed. An answer of QMessageBox::NoButton, or a box beyond the scripted answers, is closed
// without choosing a button. The
// snapshot hook records the state of the application while a box is open.
struct SeenBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QWidget* parent = nullptr;
    QStringList state; // filled by the snapshot hook
};

class ModalDriver : public QObject {
public:
    explicit ModalDriver(QList<QMessageBox::StandardButton> answers,
                         std::function<QStringList()> snapshot = {})
        : answers(std::move(answers)), snapshot(std::move(snapshot)) {
        timer.setInterval(5);
        connect(&timer, &QTimer::timeout, this, &ModalDriver::poll);
        timer.start();
    }

    QList<SeenBox> seen;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("answered").toBool())
            return;
        box->setProperty("answered", true);
        SeenBox s;
        s.icon = box->icon();
        s.title = box->windowTitle();
        s.text = box->text();
        s.format = box->textFormat();
        s.buttons = box->standardButtons();
        s.default_button = box->defaultButton() ? box->standardButton(box->defaultButton())
                                                : QMessageBox::NoButton;
        s.parent = box->parentWidget();
        if (snapshot)
            s.state = snapshot();
        seen.append(s);

        const QMessageBox::StandardButton answer =
            answers.isEmpty() ? QMessageBox::NoButton : answers.takeFirst();
        if (answer == QMessageBox::NoButton || !box->button(answer))
            box->reject();
        else
            box->button(answer)->click();
    }
    QList<QMessageBox::StandardButton> answers;
    std::function<QStringList()> snapshot;
    QTimer timer;
};
