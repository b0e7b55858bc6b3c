#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

// Thrown when the token file cannot be written or removed; what() never contains the token.
class TokenFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exact bytes of the token file for `token`: {"access_token": "<token as JSON string>"}, or
// with a refresh token {"access_token": "...", "refresh_token": "..."}; same escapes in both.
QByteArray token_file_text(const QString& token, const QString& refresh_token = {});
// The saved token: nullopt when the file is missing, unreadable, not JSON, not an object, or its
// access_token is missing or null. A non-string value: nullopt as well. Never changes the file.
std::optional<QString> read_token_file(const QString& path);
// The saved refresh token, read like the access token; empty when there is none.
QString read_refresh_token(const QString& path);
// Writes token_file_text(token, refresh_token) to path, replacing the file atomically, mode 0600
// from the temporary file's creation on; the file and then its directory are synced to disk.
// Writes and removals take an exclusive lock on <path>.lock first. Throws TokenFileError.
void write_token_file(const QString& path, const QString& token, const QString& refresh_token = {});
// Removes the file if it exists (nothing when it does not). Throws TokenFileError on failure.
void remove_token_file(const QString& path);

// Test seam: called with the temporary file's path once the text is in it, before the rename.
using TokenFileTempHook = std::function<void(const QString& temp_path)>;
void set_token_file_temp_hook(TokenFileTempHook hook);
