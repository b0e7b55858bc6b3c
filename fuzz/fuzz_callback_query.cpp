// The sign-in callback's request target: the query decoding (form-urlencoded pairs, percent
// escapes, '+', invalid UTF-8) behind the captured token and refresh token.

#include "token_callback_handler.h"

#include <QBuffer>
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Half the inputs get the path that gets an answer, so that the query is read.
    QByteArray target(reinterpret_cast<const char*>(data), qsizetype(size));
    if (size > 0 && (data[0] & 1))
        target.prepend("/callback?");
    QBuffer connection;
    connection.open(QIODevice::WriteOnly);
    std::optional<QString> token;
    std::optional<QString> refresh_token;
    TokenCallbackHandler handler(token, connection, &refresh_token);
    handler.do_GET(target);
    // A captured value is never empty and is valid text.
    if ((token && (token->isEmpty() || !token->isValidUtf16())) ||
        (refresh_token && (refresh_token->isEmpty() || !refresh_token->isValidUtf16())))
        abort();
    return 0;
}
