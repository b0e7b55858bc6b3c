// The local stack's REST reads: any query string, parsed as the gateway parses a request's,
// gives SQL made only of quoted catalogue names, fixed words and $n placeholders, or a 4xx.

#include "gateway.h"

#include <QRegularExpression>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const QStringList columns{"id", "user_id", "content", "created_at"};
    const std::string query(reinterpret_cast<const char*>(data), size);
    const RestReadQuery read = parse_rest_read_query(query, "clipboard_history", columns);
    if (read.status != 200) {
        if (read.status < 400 || read.status > 499 || read.error.isEmpty())
            abort();
        return 0;
    }
    // Everything from the request is bound, never spliced: take the quoted names and the
    // placeholders away and only fixed words may remain.
    static const QRegularExpression quoted(R"re("[a-z_]+")re");
    static const QRegularExpression placeholder(R"(\$[0-9]+)");
    // Parentheses group the logic trees' conditions and an in filter's placeholders.
    static const QRegularExpression fixed(R"(^[a-z ,*=<>!()]*$)");
    for (QString sql : {read.select, read.where, read.order_by}) {
        sql.remove(quoted).remove(placeholder);
        if (!fixed.match(sql).hasMatch())
            abort();
    }
    if (read.where.count('$') != qsizetype(read.params.size()))
        abort();
    return 0;
}
