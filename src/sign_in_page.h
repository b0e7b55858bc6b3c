#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The project the served sign-in page signs users in to: its address and public (anon) key.
struct SignInProject {
    QString supabase_url;
    QString anon_key;
};

// The sign-in page that the callback listener serves itself when no page of the user's own is
// configured: the files of web/ (compiled in), with a config.js made from the project and the
// listener's port. The page then signs in against the project directly and calls back to the same
// listener.
//
// The whole answer (HTTP/1.0, the body ends where the connection closes) to a GET of `path`, or
// nullopt when the path is none of the page's. Every answer forbids caching, sends no referrer
// and lets the page run only its own scripts and reach only the project.
// callback_port: the listener's own, where the page calls back.
std::optional<QByteArray> sign_in_page_answer(QByteArrayView path, const SignInProject& project,
                                              quint16 callback_port);

// The 404 answer for any other path.
QByteArray sign_in_page_not_found();
