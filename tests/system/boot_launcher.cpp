// Starts a command as an init system may start it at boot: without a console
// (descriptors 0 to 2 closed) and with SIGCHLD ignored, both handed on through exec.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: boot-launcher COMMAND [ARG...]\n");
        return 2;
    }
    signal(SIGCHLD, SIG_IGN);
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    execvp(argv[1], argv + 1);
    return 127;
}
