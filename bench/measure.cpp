// tc_measure [--sleep S] OUT CMD [ARGS...]: runs CMD with its standard output
// sent to the file OUT (created or truncated; an executable or a .tree file is
// refused), then prints "SECONDS PEAK_RSS_KIB EXIT USER_S SYS_S" on one line:
// the wall time from fork to exit with nanosecond clocks, the child's peak
// resident set size, its exit status (128 + signal number when it was killed),
// and the user and system CPU seconds it used, all from wait4.
//
// --sleep S waits S seconds (a decimal fraction is allowed) before the child
// is started, after OUT has been opened; the wait is not part of SECONDS. It
// lets the machine settle after earlier runs, so that a run measures what a
// run after idle time costs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

void sleepFor(double nSeconds) {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(nSeconds);
    remaining.tv_nsec = static_cast<long>((nSeconds - std::floor(nSeconds)) * 1e9);
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    double nSleepSeconds = 0;
    if (argc > 2 && std::string_view(argv[1]) == "--sleep") {
        char* end = nullptr;
        nSleepSeconds = std::strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || !(nSleepSeconds >= 0) || nSleepSeconds > 3600) {
            std::fprintf(stderr, "tc_measure: --sleep takes seconds from 0 to 3600\n");
            return 2;
        }
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: tc_measure [--sleep S] OUT CMD [ARGS...]\n");
        return 2;
    }
    // OUT is truncated, so a command line missing it would cost the file
    // named first: refuse an existing executable or tree file as OUT.
    const char* const outPath = argv[first];
    const std::string_view outName = outPath;
    const bool treeFile = outName.size() >= 5 && outName.substr(outName.size() - 5) == ".tree";
    if (treeFile || access(outPath, X_OK) == 0) {
        std::fprintf(stderr, "tc_measure: refusing to truncate %s (OUT comes first)\n", outPath);
        return 2;
    }
    const int outFd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0) {
        std::perror(outPath);
        return 2;
    }
    if (nSleepSeconds > 0) sleepFor(nSleepSeconds);
    char** const command = argv + first + 1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        dup2(outFd, STDOUT_FILENO);
        close(outFd);
        execvp(command[0], command);
        std::perror(command[0]);
        _exit(127);
    }
    close(outFd);
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 2;
    }
    const auto stop = std::chrono::steady_clock::now();
    const double wallSeconds = std::chrono::duration<double>(stop - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %ld %d %.6f %.6f\n", wallSeconds, usage.ru_maxrss, code,
                seconds(usage.ru_utime), seconds(usage.ru_stime));
    return 0;
}
