#pragma once

#include <QString>
#include <QWidget>

#include "cloud_backend.h"

class QLabel;
class QLineEdit;
class QPushButton;

// "Connect to Supabase": where a start without a project asks for the project's address and
// public (anon) key. It only asks and shows: connect_requested goes to the session, whose check
// comes back through show_check. When the project lacks its table or parts of its schema, it
// offers the setup SQL for the project's SQL editor. It never asks for a service key or a
// database password.
class ConnectPage : public QWidget {
    Q_OBJECT
public:
    explicit ConnectPage(QWidget* parent = nullptr);

    // Fills the fields in (the project the user is leaving, or a half-configured one).
    void set_project(const QString& supabase_url, const QString& anon_key);
    // What the session's check found, in the user's words.
    void show_check(const ProjectCheck& check);

signals:
    void connect_requested(const QString& supabase_url, const QString& anon_key);

protected:
    // The first field still empty has the focus, so that a paste goes where it belongs.
    void showEvent(QShowEvent* event) override;

private:
    void request();
    void copy_setup_sql();
    void say(const QString& text);

    QLineEdit* address;
    QLineEdit* key;
    QPushButton* btn_connect;
    QLabel* message;
    QPushButton* btn_copy_sql;
    QPushButton* btn_check_again;
    QString checked_address; // of the check under way or shown
};

// The text the connect page shows for a check of the project at `address`.
QString project_check_text(const ProjectCheck& check, const QString& address);
