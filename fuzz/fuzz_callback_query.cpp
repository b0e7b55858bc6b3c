// The sign-in callback's request target: the path and state checks and the query decoding
// (form-urlencoded pairs, percent escapes, '+', invalid UTF-8) behind the captured tokens.

#include "token_callback_handler.h"

#include <QBuffer>
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Half the inputs get the path and the state that get the query read for a token.
    const CallbackExpectation expected{"q3Xv9_Tb-0aZ7mKd2LwPeA", 9999};
    QByteArray target(reinterpret_cast<const char*>(data), qsizetype(size));
    if (size > 0 && (data[0] & 1))
        target.prepend("/callback?state=" + expected.state + '&');
    QBuffer connection;
    connection.open(QIODevice::WriteOnly);
    std::optional<QString> token;
    std::optional<QString> refresh_token;
    TokenCallbackHandler handler(expected, token, connection, &refresh_token);
    handler.do_GET(target, {"127.0.0.1:9999"});
    // A captured value is never empty and is valid text; the success page goes with it, and a
    // refusal with none.
    if ((token && (token->isEmpty() || !token->isValidUtf16())) ||
        (refresh_token && (refresh_token->isEmpty() || !refresh_token->isValidUtf16())))
        abort();
    if (connection.data().startsWith("HTTP/1.0 200 ") != token.has_value())
        abort();
    return 0;
}
