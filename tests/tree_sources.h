// The sources the readers take, as tests hand them text: in memory, a file's
// descriptor or stdio stream, a pipe fed from a thread of its own, an
// istream; and an error as the tests compare it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tree_condense/error.h"
#include "tree_file/source_reader.h"

namespace tree_condense {

// Feeds text into a pipe in pieces of random sizes. With hold, the pipe
// stays open after the last byte until the reader is done (or ten seconds
// pass, which the test then reports), as a producer that keeps it open would.
class PipeFeeder {
  public:
    PipeFeeder(const std::string& text, bool hold, std::uint32_t seed) {
        std::signal(SIGPIPE, SIG_IGN);  // a reader done early closes the pipe on the writer
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        readFd_ = fds[0];
        writer_ = std::thread([this, text, hold, seed, fd = fds[1]] {
            std::mt19937 rng(seed);
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + rng() % 9000);
                const ssize_t put = ::write(fd, text.data() + at, n);
                if (put <= 0) break;  // the reader closed
                at += static_cast<std::size_t>(put);
            }
            if (hold) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!readerDone_ && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                heldUntilDone_ = readerDone_.load();
            }
            ::close(fd);
        });
    }
    ~PipeFeeder() {
        readerDone_ = true;
        ::close(readFd_);  // a writer still writing gets EPIPE, not a hang
        if (writer_.joinable()) writer_.join();
    }
    int fd() const { return readFd_; }
    // The reader is done; true when the pipe was still held open then.
    bool finish() {
        readerDone_ = true;
        writer_.join();
        return heldUntilDone_;
    }

  private:
    int readFd_ = -1;
    std::atomic<bool> readerDone_{false};
    bool heldUntilDone_ = true;
    std::thread writer_;
};

enum class Source { kText, kFile, kStdio, kPipe, kStream };

inline const char* sourceName(Source source) {
    switch (source) {
        case Source::kText:
            return "text";
        case Source::kFile:
            return "file";
        case Source::kStdio:
            return "stdio stream";
        case Source::kPipe:
            return "pipe";
        case Source::kStream:
            return "stream";
    }
    return "";
}

// Calls body with a source that reads text: from memory, from the
// descriptor or the stdio stream of a file that holds it (removed once
// open), from a pipe fed in pieces (held open after the last byte until body
// returns, with holdPipe), or from an istream.
template <class Body>
void withSource(const std::string& text, Source source, bool holdPipe, Body body) {
    switch (source) {
        case Source::kText:
            body(detail::TreeSource::ofText(text));
            return;
        case Source::kStream: {
            std::istringstream in(text);
            body(detail::TreeSource::ofStream(in));
            return;
        }
        case Source::kFile:
        case Source::kStdio: {
            const std::string path =
                testing::TempDir() + "source-" + std::to_string(::getpid()) + ".tree";
            std::ofstream(path, std::ios::binary) << text;
            const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
                std::fopen(path.c_str(), "rb"), &std::fclose);
            std::remove(path.c_str());
            if (!file) throw std::runtime_error("fopen");
            body(source == Source::kFile ? detail::TreeSource::ofDescriptor(fileno(file.get()))
                                         : detail::TreeSource::ofFile(file.get()));
            return;
        }
        case Source::kPipe: {
            PipeFeeder feeder(text, holdPipe, static_cast<std::uint32_t>(text.size()));
            body(detail::TreeSource::ofDescriptor(feeder.fd()));
            EXPECT_TRUE(feeder.finish()) << "the reader waited for the pipe to close";
            return;
        }
    }
}

// An error's text with its kind, line and field.
inline std::string describeError(const Error& error) {
    return std::string(error.what()) + " (kind " + std::to_string(static_cast<int>(error.kind())) +
           ", line " + std::to_string(error.line()) + ", field " +
           std::to_string(static_cast<int>(error.field())) + ")";
}

}  // namespace tree_condense
