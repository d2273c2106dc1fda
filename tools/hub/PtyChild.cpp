/*
 * Runs a command under forkpty and reads its terminal output line by line, waiting no longer than
 * a given timeout. The master descriptor, the carried-over partial line and the reaped exit status
 * are shared by readLines, rest, ended and kill. Callers poll readLines and ended in a loop, then
 * take rest once ended reports true.
 */
#include "PtyChild.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

PtyChild::PtyChild(const std::vector<std::string>& command)
{
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("cannot start a command on a pseudo-terminal");
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& arg : command)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // Only the child reaches here; if exec fails it exits with 127, and _exit avoids running
        // the parent's copied exit handlers.
        execvp(argv[0], argv.data());
        perror(argv[0]);
        _exit(127);
    }
}

PtyChild::~PtyChild()
{
    if (!done)
        kill();
    if (master >= 0)
        close(master);
}

std::vector<std::string> PtyChild::readLines(int waitMs)
{
    std::vector<std::string> lines;
    pollfd fd{master, POLLIN, 0};
    if (master < 0 || poll(&fd, 1, waitMs) <= 0)
        return lines;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
        // The last holder of the terminal has gone.
        close(master);
        master = -1;
        return lines;
    }
    partial.append(buffer, static_cast<size_t>(got));
    size_t start = 0, end;
    while ((end = partial.find('\n', start)) != std::string::npos) {
        std::string line = partial.substr(start, end - start);
        // The terminal's output processing turns each \n into \r\n, so the CRs before the newline
        // are dropped.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    partial.erase(0, start);
    return lines;
}

std::string PtyChild::rest()
{
    std::string text;
    text.swap(partial);
    return text;
}

bool PtyChild::ended(int& status)
{
    if (!done) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            done = true;
            // A death by signal is reported as 128 plus the signal number, as shells do: SIGKILL
            // gives 137.
            exitStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    status = exitStatus;
    return done;
}

// Signals the child's process group first, since forkpty makes the child a session leader and
// programs it starts share its group. It then signals the child itself and reaps it, so ended
// reports true afterwards.
void PtyChild::kill()
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int raw = 0;
    if (waitpid(pid, &raw, 0) == pid) {
        done = true;
        exitStatus = 128 + SIGKILL;
    }
}
