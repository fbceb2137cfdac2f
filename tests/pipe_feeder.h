// A pipe fed from a thread of its own, for the tests of reading as it comes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace tree_condense
