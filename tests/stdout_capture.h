#pragma once

#include <QString>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

// Captures what is written to std::cout while it lives, from any thread.
class StdoutCapture {
public:
    StdoutCapture() : previous(std::cout.rdbuf(&buffer)) {}
    ~StdoutCapture() { std::cout.rdbuf(previous); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    QString text() const {
        std::lock_guard lock(buffer.mutex);
        return QString::fromStdString(buffer.text);
    }

private:
    struct Buffer : std::streambuf {
        mutable std::mutex mutex;
        std::string text;

        int_type overflow(int_type c) override {
            if (c != traits_type::eof()) {
                std::lock_guard lock(mutex);
                text.push_back(traits_type::to_char_type(c));
            }
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard lock(mutex);
            text.append(s, std::size_t(n));
            return n;
        }
    };
    Buffer buffer;
    std::streambuf* previous;
};
