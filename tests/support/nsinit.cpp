// The first process of a test's private PID namespace: runs the test program as its child,
// reaps every process orphaned into the namespace (daemons that detached), and exits with the
// test's own status, which ends whatever is still left in the namespace.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const pid_t test = ::fork();
    if (test < 0) {
        std::perror("fork");
        return 2;
    }
    if (test == 0) {
        ::execv(argv[1], argv + 1);
        std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t pid = ::wait(&status);
        if (pid == test)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (pid < 0 && errno != EINTR)
            return 2;
    }
}
