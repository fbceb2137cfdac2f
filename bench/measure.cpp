// tc_measure OUT CMD [ARGS...]: runs CMD with its standard output sent to the
// file OUT (created or truncated; an executable or a .tree file is refused),
// then prints "SECONDS PEAK_RSS_KIB EXIT" on one line: the wall time from fork
// to exit with nanosecond clocks, the child's peak resident set size from
// wait4, and its exit status (128 + signal number when it was killed).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tc_measure OUT CMD [ARGS...]\n");
        return 2;
    }
    // OUT is truncated, so a command line missing it would cost the file
    // named first: refuse an existing executable or tree file as OUT.
    const std::string_view outPath = argv[1];
    const bool treeFile = outPath.size() >= 5 && outPath.substr(outPath.size() - 5) == ".tree";
    if (treeFile || access(argv[1], X_OK) == 0) {
        std::fprintf(stderr, "tc_measure: refusing to truncate %s (OUT comes first)\n", argv[1]);
        return 2;
    }
    const int outFd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        dup2(outFd, STDOUT_FILENO);
        close(outFd);
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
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
    const double seconds = std::chrono::duration<double>(stop - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    return 0;
}
