#include "session.h"

#include <QSet>
#include <QUuid>
#include <algorithm>
#include <iostream>
#include <utility>

#include "Vantrel.h"
#include "cloud_calls.h"
#include "history_cache.h"
#include "history_refresh.h"
#include "history_store.h"
#include "outbox.h"
#include "project_file.h"
#include "token_file.h"

namespace {

// One insert holds at most this many clips, and no more text than a backend takes in one request
// body (the first clip always goes, whatever its size).
constexpr qsizetype outbox_batch_rows = 100;
constexpr qsizetype outbox_batch_bytes = 512 * 1024;
// More new rows than this since the newest shown: read everything instead.
constexpr int catch_up_limit = 1000;
// A first join of live sync takes a moment: "off" shows only if it does not come at all.
constexpr auto live_grace = std::chrono::seconds(5);

// The project of the sign-in page that the program serves itself, when it knows one.
std::optional<SignInProject> served_project(const Session::Options& options) {
    if (!options.supabase_url || options.supabase_url->trimmed().isEmpty() || !options.anon_key ||
        options.anon_key->trimmed().isEmpty())
        return std::nullopt;
    return SignInProject{*options.supabase_url, *options.anon_key};
}

QList<OutboxEntry> next_batch(const QList<OutboxEntry>& waiting, qsizetype rows) {
    QList<OutboxEntry> batch;
    qsizetype bytes = 0;
    for (const OutboxEntry& entry : waiting) {
        bytes += entry.content.size() * 3; // UTF-8 bytes, about, with escapes
        if (batch.size() == rows || (!batch.isEmpty() && bytes > outbox_batch_bytes))
            break;
        batch.append(entry);
    }
    return batch;
}

void save_token(const QString& path, const QString& token, const QString& refresh_token) {
    try {
        write_token_file(path, token, refresh_token);
    } catch (const std::exception& error) {
        // The session goes on; the next start simply asks for a sign-in again.
        std::cout << "Could not save the access token: " << error.what() << std::endl;
    }
}

CloudError not_signed_in() {
    return CloudError(QStringLiteral("Not signed in: there is no cloud session"));
}

CloudError offline_error() {
    return CloudError(QStringLiteral("Offline: the backend has not answered yet"),
                      CloudFailure::Network);
}

} // namespace

struct Session::Started {
    CloudUser user;
    QString access_token;
};

Session::Options Session::Options::from_settings() {
    const AppSettings& settings = app_settings();
    Options options;
    options.token_file = settings.TOKEN_FILE;
    options.project_file = settings.PROJECT_FILE;
    options.project_from_environment = settings.project_from_environment;
    options.change_project = settings.change_project;
    options.supabase_url = settings.SUPABASE_URL;
    options.anon_key = settings.SUPABASE_ANON_KEY;
    options.login_page = settings.LOGIN_PAGE_URL;
    return options;
}

Session::Session(Options options, QObject* parent)
    : QObject(parent), options(std::move(options)), calls(new CloudCalls(this)),
      store(new HistoryStore(this->options.token_file, this)),
      browser(new BrowserSignIn(this->options.port, this->options.login_page,
                                served_project(this->options), this)),
      renewal(new SessionRenewal(
          {std::chrono::seconds(60), std::chrono::seconds(30), this->options.clock}, this)) {
    connect(browser, &BrowserSignIn::token_received, this, &Session::receive_browser_tokens);
    connect(renewal, &SessionRenewal::due, this, &Session::renew_idle_session);
    box_syncer = std::make_unique<OutboxSyncer>(Outbox::path_beside(this->options.token_file));
    connect(store, &HistoryStore::copy_opened, this, [this] { copy_in_view = false; });
    offline_timer.setSingleShot(true);
    offline_timer.setInterval(this->options.offline_retry);
    connect(&offline_timer, &QTimer::timeout, this, &Session::retry_offline);
    live_check.setSingleShot(true);
    live_check.setInterval(live_grace);
    connect(&live_check, &QTimer::timeout, this, [this] {
        if (current == State::SignedIn && live && !live->is_live())
            emit live_changed(false);
    });
    deadline.setInterval(this->options.call_deadline);
    connect(&deadline, &QTimer::timeout, calls, &CloudCalls::cancel_current);
    // Without a project there is nobody to sign in: the window asks for one first.
    if (!served_project(this->options) || this->options.change_project)
        current = State::NoProject;
}

Session::~Session() {
    // No answer may come back into a session half destroyed.
    delete calls;
}

QString Session::email() const {
    if (current == State::Offline || current == State::Connecting)
        if (!copy_user.isEmpty())
            return copy_email.isEmpty() ? copy_user : copy_email;
    return user_email;
}

void Session::set_state(State next) {
    if (next == current)
        return;
    current = next;
    emit state_changed(next);
}

// ---- Signing in ----

bool Session::start() {
    if (current == State::NoProject)
        return false;
    const std::optional<QString> token = read_token_file(options.token_file);
    if (!token || token->isEmpty())
        return false;
    const QString refresh_token = read_refresh_token(options.token_file);
    // A saved session shows its user's local copy before the backend answers (the user as the
    // token states it, unchecked until then).
    const QJsonObject claims = token_claims(*token);
    const QString subject = claims.value(QStringLiteral("sub")).toString();
    if (!subject.isEmpty() && store->open_existing_copy(subject)) {
        copy_user = subject;
        copy_email = claims.value(QStringLiteral("email")).toString();
        // Clips copied meanwhile wait in this user's outbox, as offline.
        user = copy_user;
        set_state(State::Connecting);
    } else {
        set_state(State::SigningIn);
    }
    begin(*token, refresh_token, false, false);
    return true;
}

void Session::check_project(const QString& supabase_url, const QString& anon_key) {
    if (current != State::NoProject)
        return;
    const int this_check = ++checks;
    // A check under way is for an address or key the user has changed since.
    calls->cancel_current();
    calls->set_client(options.make_client ? options.make_client(supabase_url, anon_key)
                                          : make_client(supabase_url, anon_key));
    calls->call(
        [path = options.project_file, supabase_url, anon_key](CloudClient& client) {
            ProjectCheck check = client.check_project();
            if (check.result == ProjectCheck::Result::Ready) {
                try {
                    write_project_file(path, {supabase_url, anon_key});
                } catch (const std::exception& error) {
                    // This run goes on with the project; the next start asks again.
                    check.detail = QString::fromLocal8Bit(error.what());
                }
            }
            return check;
        },
        [this, this_check, supabase_url, anon_key](const CallOutcome<ProjectCheck>& outcome) {
            if (this_check != checks || current != State::NoProject)
                return;
            const ProjectCheck check = outcome.ok() ? *outcome.value
                                                    : ProjectCheck{ProjectCheck::Result::NoAnswer,
                                                                   outcome.error->description(),
                                                                   {}};
            if (check.result == ProjectCheck::Result::Ready) {
                calls->drop_client();
                options.supabase_url = supabase_url;
                options.anon_key = anon_key;
                options.change_project = false;
                browser->set_project(served_project(options));
                set_state(State::SignedOut);
            }
            emit project_checked(check);
        });
}

QString Session::change_project() {
    if (options.project_from_environment)
        return QStringLiteral("The project is set by SUPABASE_URL and SUPABASE_ANON_KEY in the "
                              "environment: change it there.");
    if (logging_out || deleting_account)
        return QStringLiteral("A log-out is under way already.");
    try {
        write_project_file(options.project_file, {options.supabase_url.value_or(QString()),
                                                  options.anon_key.value_or(QString()), true});
    } catch (const std::exception& error) {
        return QStringLiteral("The project settings cannot be saved: %1")
            .arg(QString::fromLocal8Bit(error.what()));
    }
    log_out();
    return {};
}

BrowserSignIn::Outcome Session::open_sign_in_page() {
    return browser->begin();
}

int Session::callback_port() const {
    return browser->port();
}

void Session::receive_browser_tokens(const QString& token, const QString& refresh_token) {
    // A session started meanwhile (a pasted token, say) is kept.
    if (current == State::SignedIn || current == State::SigningIn)
        return;
    set_state(State::SigningIn);
    // Exchanged at once, so that the refresh token left in the browser's history is spent.
    begin(token, refresh_token, true, true);
}

void Session::sign_in_with_token(const QString& token) {
    // A second press while the first token is checked does nothing.
    if (current == State::SigningIn)
        return;
    set_state(State::SigningIn);
    begin(token, {}, false, true);
}

void Session::begin(const QString& token, const QString& refresh_token, bool renew_at_once,
                    bool save) {
    offline_timer.stop();
    const int this_attempt = ++attempt;
    calls->set_client(options.make_client
                          ? options.make_client(options.supabase_url, options.anon_key)
                          : make_client(options.supabase_url, options.anon_key));
    calls->call(
        [token, refresh_token, renew_at_once, save, path = options.token_file,
         clock = options.clock, on_renewed = renewed_here()](CloudClient& client) {
            // Saved before the backend is asked: a token it refuses is still tried next time.
            if (save)
                save_token(path, token, refresh_token);
            QString in_use = token;
            if (!refresh_token.isEmpty()) {
                client.set_refresh_token(refresh_token, on_renewed);
                // A saved token may have expired long ago; Get user would refuse it.
                const std::optional<qint64> expiry = token_expiry(token);
                const std::optional<qint64> due =
                    token_renewal_due(token, std::chrono::seconds(60));
                const qint64 now = clock();
                if (renew_at_once || (due && *due <= now)) {
                    try {
                        in_use = client.renew_session().access_token;
                    } catch (const CloudError& error) {
                        // A renewal that may pass (5xx, 429, no answer): a token that still
                        // holds starts the session, and the client renews before a later call.
                        if (!error.is_transient() || (expiry && *expiry <= now))
                            throw;
                    }
                }
            }
            const std::optional<CloudUser> found = client.get_user(in_use);
            if (!found)
                throw CloudError(QStringLiteral("Invalid token response"));
            client.authorize_requests(in_use);
            return Started{*found, in_use};
        },
        [this, this_attempt, token, refresh_token](const CallOutcome<Started>& outcome) {
            if (this_attempt != attempt)
                return;
            if (outcome.ok())
                started(*outcome.value, refresh_token);
            else
                start_failed(*outcome.error, token, refresh_token);
        });
}

SessionRenewed Session::renewed_here() {
    // Runs on the worker thread, inside whichever call renewed: the file is written there, in the
    // order of the calls, and the new token comes here for live sync and the next renewal.
    return [path = options.token_file, back = calls->way_back(),
            self = this](const SessionTokens& tokens) {
        save_token(path, tokens.access_token, tokens.refresh_token);
        back([self, access = tokens.access_token] { self->renewed(access); });
    };
}

void Session::renewed(const QString& token) {
    if (current != State::SignedIn)
        return;
    access_token = token;
    if (live)
        live->set_access_token(token);
    renewal->schedule(token);
}

void Session::started(const Started& result, const QString& refresh_token) {
    user = result.user.id;
    user_email = result.user.email;
    access_token = result.access_token;
    if (copy_user != user) {
        // The copy shown was another user's (the token named someone else): this user's instead.
        if (!copy_user.isEmpty())
            store->forget();
        store->open_copy(user);
    }
    copy_user.clear();
    copy_email.clear();
    set_state(State::SignedIn);
    show_waiting_clips();
    load_history_when_ready();
    // Clips kept from an earlier session, then those copied while the token was checked, go to
    // the backend in the order copied.
    for (const QString& text : std::exchange(early_clips, {}))
        store_clip(text);
    send_outbox();
    if (!refresh_token.isEmpty())
        renewal->schedule(access_token);
    // Live sync's socket in a pass of the event loop of its own: the window paints in between.
    QTimer::singleShot(0, this, [this, started_by = attempt] {
        if (started_by == attempt && current == State::SignedIn)
            start_live_sync();
    });
}

void Session::start_failed(const CloudError& error, const QString& token,
                           const QString& refresh_token) {
    // Only a backend out of reach passes by itself; an expired or refused token does not.
    if (!copy_user.isEmpty() &&
        (error.kind() == CloudFailure::Network || error.kind() == CloudFailure::UnknownHost ||
         error.kind() == CloudFailure::Server)) {
        go_offline(token, refresh_token, error.description());
        return;
    }
    if (!copy_user.isEmpty()) {
        store->forget();
        copy_user.clear();
        copy_email.clear();
    }
    calls->drop_client();
    user.clear();
    user_email.clear();
    access_token.clear();
    // Copied while the token was checked, for nobody in the end.
    for (qsizetype i = 0; i < early_clips.size(); ++i)
        std::cout << "Error pushing clipboard entry: " << not_signed_in().what() << std::endl;
    early_clips.clear();
    set_state(State::SignedOut);
    emit failed(Request::SignIn, error.kind(), error.description());
}

void Session::go_offline(const QString& token, const QString& refresh_token,
                         const QString& description) {
    if (current != State::Offline)
        std::cout << "Working offline, the backend did not answer: " << description.toStdString()
                  << std::endl;
    // The copy's user until the backend confirms it: clips copied meanwhile wait in that user's
    // outbox, which only a session of that user sends.
    user = copy_user;
    offline_token = token;
    offline_refresh_token = refresh_token;
    set_state(State::Offline);
    show_waiting_clips();
    // Copied while the token was checked: they wait with the others.
    for (const QString& text : std::exchange(early_clips, {}))
        store_clip(text);
    offline_timer.start();
}

void Session::retry_offline() {
    if (current != State::Offline)
        return;
    set_state(State::Connecting);
    begin(offline_token, offline_refresh_token, false, false);
}

void Session::refuse(const QString& description) {
    stop_live_sync();
    set_state(State::Refused);
    emit failed(Request::SignIn, CloudFailure::SessionRefused, description);
}

void Session::renew_idle_session() {
    if (current != State::SignedIn)
        return;
    // The new pair reaches the token file, live sync and the next schedule by renewed_here. A
    // call may have renewed the token just before: then this one is left out.
    calls->call([](CloudClient& client) { return client.renew_session_when_due(); },
                [this](const CallOutcome<bool>& outcome) {
                    if (current != State::SignedIn)
                        return;
                    // A refused refresh token is for the next call of the session to report.
                    if (!outcome.ok() && outcome.error->is_transient())
                        renewal->retry();
                    else if (outcome.ok() && !*outcome.value)
                        renewal->schedule(access_token);
                });
}

// ---- Clips ----

Outbox Session::outbox() const {
    return Outbox(Outbox::path_beside(options.token_file));
}

bool Session::store_clip(const QString& text) {
    if (paused)
        return false;
    if (current == State::SigningIn && user.isEmpty()) {
        // Nobody known yet: the clip waits for the sign-in's answer.
        early_clips.append(text);
        return true;
    }
    // A session refused and signing in again still keeps its user's clips.
    if (current == State::SignedOut || user.isEmpty()) {
        std::cout << "Error pushing clipboard entry: " << not_signed_in().what() << std::endl;
        return false;
    }
    const QString client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Outbox box = outbox();
    const bool had_waiting = box.holds(user);
    try {
        // Written before anything is sent: the program's death from here on loses nothing. The
        // sync to disk, which a busy disk can hold up for tens of ms, is left to a thread of its
        // own; the clip is then kept through a power cut too.
        box.append(user, text, client_id, Outbox::Durability::Written);
        box_syncer->request();
    } catch (const OutboxError& error) {
        std::cout << "Could not keep the clip for later: " << error.what() << std::endl;
        store->add_pending(client_id, text);
        send_unsaved(client_id, text);
        return true;
    }
    // The first clip of an outage that cannot find the host reports it; the ones behind it
    // belong to the same outage.
    box_due = !had_waiting;
    store->add_pending(client_id, text);
    send_outbox();
    return true;
}

void Session::show_waiting_clips() {
    for (const OutboxEntry& entry : outbox().entries(user))
        if (!entry.client_id.isEmpty())
            store->add_pending(entry.client_id, entry.content);
}

void Session::send_outbox() {
    if (current != State::SignedIn || sending || logging_out || deleting_account)
        return;
    Outbox box = outbox();
    QList<OutboxEntry> waiting;
    try {
        waiting = box.entries(user);
        if (std::any_of(waiting.cbegin(), waiting.cend(),
                        [](const OutboxEntry& entry) { return entry.client_id.isEmpty(); })) {
            // Lines from before clips had ids get theirs once, on disk, before they are sent.
            box.assign_client_ids(user);
            waiting = box.entries(user);
            for (const OutboxEntry& entry : waiting)
                store->add_pending(entry.client_id, entry.content);
        }
    } catch (const OutboxError& error) {
        std::cout << "Could not update the outbox: " << error.what() << std::endl;
        return;
    }
    if (waiting.isEmpty())
        return;
    const QList<OutboxEntry> batch = next_batch(waiting, singles > 0 ? 1 : outbox_batch_rows);
    QList<NewClip> clips;
    for (const OutboxEntry& entry : batch)
        clips.append({entry.content, entry.client_id});
    sending = true;
    calls->call(
        [owner = user, clips](CloudClient& client) { return client.insert_clips(owner, clips); },
        [this, batch](const CallOutcome<QList<HistoryRecord>>& outcome) {
            sending = false;
            sent(batch, outcome);
        });
}

void Session::sent(const QList<OutboxEntry>& batch,
                   const CallOutcome<QList<HistoryRecord>>& outcome) {
    if (!outcome.ok()) {
        const CloudError& error = *outcome.error;
        if (error.kind() == CloudFailure::SessionRefused) {
            if (current == State::SignedIn)
                refuse(error.description());
            return;
        }
        if (error.is_transient()) {
            // A call cancelled for a log-out or an account deletion is no failure to tell of.
            if (!logging_out && !deleting_account)
                report_upload_failure(error);
            return;
        }
        if (batch.size() > 1) {
            // Refused for good: one of them holds what the backend will never take. One at a
            // time, so that only that clip is dropped.
            singles = batch.size();
            send_outbox();
            return;
        }
        std::cout << "Error pushing clipboard entry: " << error.description().toStdString()
                  << std::endl;
    }
    box_due = false;
    if (singles > 0)
        --singles;
    bool outbox_updated = true;
    try {
        // Only now, once per batch: a crash before this line sends the batch again, and the
        // backend skips the clips it has by their ids.
        outbox().remove_sent(batch.first().user_id, batch);
    } catch (const OutboxError& error) {
        // The lines cannot leave the file; stop rather than send them again and again.
        std::cout << "Could not update the outbox: " << error.what() << std::endl;
        outbox_updated = false;
    }
    if (user.isEmpty()) {
        // Logged out meanwhile: nothing to show.
    } else if (!outcome.ok()) {
        store->fail_pending(batch.first().client_id, outcome.error->description());
    } else {
        // The rows come in the batch's order, oldest first; a row the answer gives without its
        // text or client id is the clip's of the same place.
        QList<HistoryRecord> rows = *outcome.value;
        const bool by_place = rows.size() == batch.size();
        QSet<QString> answered;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (by_place) {
                if (rows[i].client_id.isEmpty())
                    rows[i].client_id = batch[i].client_id;
                if (rows[i].content.isEmpty())
                    rows[i].content = batch[i].content;
            }
            answered.insert(rows[i].client_id);
        }
        std::reverse(rows.begin(), rows.end());
        store->add_stored(rows);
        // Stored, but the backend shows no row for it (it answers none, or it was deleted since).
        for (const OutboxEntry& entry : batch)
            if (!answered.contains(entry.client_id))
                store->drop_pending(entry.client_id);
    }
    if (outbox_updated)
        send_outbox();
}

void Session::send_unsaved(const QString& client_id, const QString& text) {
    if (current != State::SignedIn)
        return;
    calls->call([owner = user, clip = NewClip{text, client_id}](
                    CloudClient& client) { return client.insert_clips(owner, {clip}); },
                [this, client_id, text](const CallOutcome<QList<HistoryRecord>>& outcome) {
                    if (!outcome.ok()) {
                        if (outcome.error->kind() == CloudFailure::UnknownHost)
                            emit failed(Request::Upload, outcome.error->kind(),
                                        outcome.error->description());
                        else
                            std::cout << "Error pushing clipboard entry: "
                                      << outcome.error->description().toStdString() << std::endl;
                        store->fail_pending(client_id, outcome.error->description());
                        return;
                    }
                    QList<HistoryRecord> rows = *outcome.value;
                    for (HistoryRecord& row : rows) {
                        row.client_id = client_id;
                        if (row.content.isEmpty())
                            row.content = text;
                    }
                    if (rows.isEmpty())
                        store->drop_pending(client_id);
                    store->add_stored(rows);
                });
}

void Session::report_upload_failure(const CloudError& error) {
    if (error.kind() == CloudFailure::UnknownHost) {
        // One box for an outage: the clips waiting behind the first one are part of it.
        if (box_due) {
            box_due = false;
            emit failed(Request::Upload, error.kind(), error.description());
        }
        return;
    }
    std::cout << "Error pushing clipboard entry: " << error.description().toStdString()
              << std::endl;
}

bool Session::delete_clip(qint64 id) {
    if (deleting.contains(id))
        return false;
    if (id <= 0) {
        // A clip whose insert answer named no id is found at the backend after a sync.
        fail_soon(Request::Delete,
                  CloudError(QStringLiteral("This clip has no id at the backend yet; press "
                                            "\"Cloud Sync\" and try again.")),
                  [this, id] { emit delete_finished(id); });
        return true;
    }
    if (current != State::SignedIn) {
        fail_soon(Request::Delete, current == State::Offline ? offline_error() : not_signed_in(),
                  [this, id] { emit delete_finished(id); });
        return true;
    }
    deleting.append(id);
    calls->call([id](CloudClient& client) { client.delete_clip(id); },
                [this, id](const CallOutcome<Done>& outcome) {
                    deleting.removeOne(id);
                    if (outcome.ok())
                        store->remove({id});
                    else if (outcome.error->kind() == CloudFailure::SessionRefused)
                        refuse(outcome.error->description());
                    else
                        emit failed(Request::Delete, outcome.error->kind(),
                                    outcome.error->description());
                    emit delete_finished(id);
                });
    return true;
}

// ---- The whole history ----

bool Session::wipe() {
    if (wiping)
        return false;
    wiping = true;
    const auto done = [this] {
        wiping = false;
        emit wipe_finished();
    };
    if (current != State::SignedIn) {
        fail_soon(Request::Wipe, current == State::Offline ? offline_error() : not_signed_in(),
                  done);
        return true;
    }
    calls->call([owner = user](CloudClient& client) { client.delete_user_rows(owner); },
                [this, done](const CallOutcome<Done>& outcome) {
                    if (outcome.ok()) {
                        store->replace({});
                        emit wiped();
                    } else if (outcome.error->kind() == CloudFailure::SessionRefused) {
                        refuse(outcome.error->description());
                    } else {
                        emit failed(Request::Wipe, outcome.error->kind(),
                                    outcome.error->description());
                    }
                    done();
                });
    return true;
}

bool Session::sync() {
    if (current == State::Offline) {
        // The backend is asked again now; the answer sets the state.
        retry_offline();
        return false;
    }
    if (current != State::SignedIn || syncing)
        return false;
    syncing = true;
    // What changed elsewhere first: the rows stored there go below the clips still waiting here,
    // which are stored after them.
    refresh_history([this] {
        syncing = false;
        emit sync_finished();
    });
    send_outbox();
    return true;
}

void Session::copy_shown() {
    copy_in_view = true;
    if (refresh_waiting && current == State::SignedIn) {
        refresh_waiting = false;
        refresh_history([] {});
    }
}

void Session::load_history_when_ready() {
    // The copy on screen first: the comparison reads it.
    if (view_shows_copy && store->copy_has_rows() && !copy_in_view) {
        refresh_waiting = true;
        return;
    }
    refresh_history([] {});
}

template <typename Then> void Session::refresh_history(Then then) {
    const auto failed_now = [this](const CloudError& error) {
        if (error.kind() == CloudFailure::SessionRefused)
            refuse(error.description());
        else
            emit failed(Request::Fetch, error.kind(), error.description());
    };
    if (store->copy() && store->newest()) {
        // With a local copy, only what changed.
        calls->call([newest = store->newest(), held = store->held_ids()](
                        CloudClient& client) { return read_changes(client, newest, held); },
                    [this, then, failed_now](const CallOutcome<HistoryChanges>& outcome) {
                        if (outcome.ok())
                            store->apply(*outcome.value);
                        else
                            failed_now(*outcome.error);
                        then();
                    });
        return;
    }
    // Without one, the whole history, shown a page at a time as the pages arrive.
    const int load = ++loads;
    calls->call(
        [back = calls->way_back(), self = this, load](CloudClient& client) {
            bool first = true;
            return client.select_history_pages([&](const QList<HistoryRecord>& page) {
                back([self, load, page, first] { self->show_page(load, page, first); });
                first = false;
            });
        },
        [this, then, failed_now, load](const CallOutcome<QList<HistoryRecord>>& outcome) {
            if (load == loads && !outcome.ok())
                failed_now(*outcome.error);
            then();
        });
}

void Session::show_page(int load, const QList<HistoryRecord>& page, bool first) {
    // Only the latest load shows its pages, and only while signed in.
    if (load != loads || current != State::SignedIn)
        return;
    if (first)
        store->take_first_page(page);
    else
        store->take_next_page(page);
}

template <typename Then>
void Session::fail_soon(Request request, const CloudError& error, Then then) {
    // From the event loop, as an answer of the backend would come.
    QTimer::singleShot(0, this, [this, request, error, then] {
        emit failed(request, error.kind(), error.description());
        then();
    });
}

// ---- Live sync ----

void Session::start_live_sync() {
    if (!options.live_sync || user.isEmpty() || access_token.isEmpty())
        return;
    if (!live) {
        live = new LiveSync(options.supabase_url.value_or(QString()),
                            options.anon_key.value_or(QString()), options.live_sync_options, this);
        connect(live, &LiveSync::clips_arrived, this, [this](const QList<HistoryRecord>& rows) {
            if (current == State::SignedIn)
                store->add_stored(rows);
        });
        connect(live, &LiveSync::clips_removed, this, [this](const QList<qint64>& ids) {
            if (current == State::SignedIn)
                store->remove(ids);
        });
        connect(live, &LiveSync::catch_up_requested, this, &Session::catch_up);
        connect(live, &LiveSync::state_changed, this, [this](bool on) {
            if (current == State::SignedIn)
                emit live_changed(on);
        });
    }
    live->start(user, access_token);
    live_check.start();
}

void Session::stop_live_sync() {
    if (live)
        live->stop();
    live_check.stop();
    // Every end of a session passes here.
    renewal->stop();
    emit live_changed(true);
}

void Session::catch_up() {
    if (current != State::SignedIn)
        return;
    // The backend answers again: clips that waited through the outage go now.
    send_outbox();
    // A copy still going into the list is compared with the backend once it is all in.
    if (refresh_waiting)
        return;
    calls->call(
        [since = store->catch_up_since()](CloudClient& client) {
            HistoryChanges changes;
            const std::optional<QList<HistoryRecord>> newer =
                client.select_history_since(since, catch_up_limit);
            if (newer) {
                changes.added = *newer;
            } else {
                changes.replaced = true;
                changes.all = client.select_history();
            }
            return changes;
        },
        [this](const CallOutcome<HistoryChanges>& outcome) {
            if (current != State::SignedIn)
                return;
            if (outcome.ok())
                store->apply(*outcome.value);
            else
                // Live sync comes on top of the rest: a failure here is a line, never a box.
                std::cout << "Live sync could not catch up: "
                          << outcome.error->description().toStdString() << std::endl;
        });
}

// ---- Leaving ----

void Session::hurry_calls(bool on) {
    // The call under way (a stalled insert, say) gets this long, then it is cancelled, and so is
    // each after it until this request's own call has answered.
    if (on)
        deadline.start();
    else
        deadline.stop();
}

bool Session::log_out() {
    if (logging_out)
        return false;
    logging_out = true;
    offline_timer.stop();
    // A sign-in still under way (a start that waits for the backend) is answered into nothing.
    ++attempt;
    if (current != State::SignedIn) {
        // Nothing to sign out at the backend: an offline start never confirmed its session.
        const CloudError error = current == State::Offline ? offline_error() : not_signed_in();
        std::cout << "Cloud sign out failed: " << error.what() << std::endl;
        QTimer::singleShot(0, this, &Session::finish_log_out);
        return true;
    }
    QList<OutboxEntry> waiting;
    try {
        waiting = outbox().entries(user);
    } catch (const OutboxError& error) {
        std::cout << "Could not read the outbox: " << error.what() << std::endl;
    }
    hurry_calls(true);
    calls->call(
        [owner = user, waiting](CloudClient& client) {
            // The clips still waiting get one more chance; what is left is deleted below.
            QList<OutboxEntry> rest = waiting;
            try {
                while (!rest.isEmpty()) {
                    const QList<OutboxEntry> batch = next_batch(rest, outbox_batch_rows);
                    QList<NewClip> clips;
                    for (const OutboxEntry& entry : batch)
                        clips.append({entry.content, entry.client_id});
                    client.insert_clips(owner, clips);
                    rest.remove(0, batch.size());
                }
            } catch (const CloudError& error) {
                std::cout << "Clips not stored before log-out: " << rest.size() << " ("
                          << error.description().toStdString() << ")" << std::endl;
            }
            client.sign_out();
        },
        [this](const CallOutcome<Done>& outcome) {
            hurry_calls(false);
            // The local clean-up never waits for the backend: a failed sign-out, a host that
            // cannot be found included, leaves a session at the backend that nobody here holds.
            if (!outcome.ok())
                std::cout << "Cloud sign out failed: " << outcome.error->description().toStdString()
                          << std::endl;
            finish_log_out();
        });
    return true;
}

int Session::unsent_clips() const {
    if (user.isEmpty())
        return 0;
    try {
        return int(outbox().entries(user).size());
    } catch (const OutboxError&) {
        return 0;
    }
}

void Session::remove_local_history() {
    // Nothing of this user's history stays readable here: the clips waiting, the local copy and
    // every file beside it.
    if (!user.isEmpty()) {
        try {
            outbox().remove_all(user);
        } catch (const OutboxError& error) {
            std::cout << "Could not empty the outbox: " << error.what() << std::endl;
        }
    }
    store->remove_copy(user);
}

void Session::finish_log_out() {
    stop_live_sync();
    browser->cancel();
    remove_local_history();
    try {
        remove_token_file(options.token_file);
    } catch (const std::exception& error) {
        std::cout << "Could not delete local file index target: " << error.what() << std::endl;
    }
    user.clear();
    user_email.clear();
    access_token.clear();
    copy_user.clear();
    // The restart follows: nothing may run on beside the new image.
    calls->shut_down(options.call_deadline);
    logging_out = false;
    emit logged_out();
    set_state(State::SignedOut);
}

bool Session::delete_account() {
    if (deleting_account || logging_out)
        return false;
    if (current != State::SignedIn) {
        fail_soon(Request::DeleteAccount,
                  current == State::Offline ? offline_error() : not_signed_in(), [] {});
        return true;
    }
    deleting_account = true;
    hurry_calls(true);
    calls->call(
        [owner = user](CloudClient& client) {
            client.delete_user_rows(owner);
            client.remove_account();
        },
        [this](const CallOutcome<Done>& outcome) {
            hurry_calls(false);
            deleting_account = false;
            if (!outcome.ok()) {
                emit failed(Request::DeleteAccount, outcome.error->kind(),
                            outcome.error->description());
                return;
            }
            remove_local_history();
            emit account_deleted();
        });
    return true;
}

void Session::set_capture_paused(bool on) {
    if (paused == on)
        return;
    paused = on;
    emit capture_paused_changed(paused);
}

void Session::shut_down() {
    offline_timer.stop();
    stop_live_sync();
}
