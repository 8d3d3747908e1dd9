/*
 * Starts a child program with its standard output on a descriptor the caller gives, and follows it
 * until it is reaped. ChildEnvironment builds the child's environment before the fork. The
 * constructor then points standard input, output and error in the child and execs. Running polls
 * waitpid without blocking and stores the status, and Wait builds on it. Once the child is reaped,
 * Signal and the destructor leave its pid alone. OutputPipe holds the pipe whose write end a test
 * passes in and then closes.
 */
#include "support/unread_serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.h"
#include "support/listening_port.h"

extern char **environ;

namespace kelnf::test {

namespace {

// A variable without '=' yields its whole text: find returns npos, and substr then takes
// everything.
std::string NameOf(const std::string &variable) { return variable.substr(0, variable.find('=')); }

// The test's environment with `given` in place of those variables, and no service manager's.
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &given) {
    std::vector<std::string> environment = given;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        const std::string name = NameOf(text);
        // NOTIFY_SOCKET and WATCHDOG_* are dropped from the test's own environment. A given one
        // still reaches the child, because `given` was copied in first.
        bool replaced = name == "NOTIFY_SOCKET" || name.rfind("WATCHDOG_", 0) == 0;
        for (const std::string &own : given)
            replaced = replaced || NameOf(own) == name;
        if (!replaced)
            environment.push_back(text);
    }
    return environment;
}

} // namespace

OutputPipe::OutputPipe(bool small) {
    if (pipe2(ends, O_CLOEXEC) == 0 && small)
        fcntl(ends[1], F_SETPIPE_SZ, 8192);
}

OutputPipe::~OutputPipe() {
    for (int end : ends)
        if (end >= 0)
            close(end);
}

void OutputPipe::CloseWriteEnd() {
    if (ends[1] >= 0)
        close(ends[1]);
    // Setting -1 keeps the destructor from closing this descriptor a second time.
    ends[1] = -1;
}

UnreadServe::UnreadServe(const std::vector<std::string> &arguments, int stdoutFd, const std::string &errorFile,
                         bool ignoreHangUp, const std::vector<std::string> &environment) {
    // Everything the child needs is made before the fork: after it, only calls safe there.
    std::vector<std::string> variables = ChildEnvironment(environment);
    std::vector<char *> argv, envp;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int input = open("/dev/null", O_RDONLY);
        int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(input, 0);
        dup2(stdoutFd, 1);
        dup2(error, 2);
        if (ignoreHangUp)
            signal(SIGHUP, SIG_IGN);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

UnreadServe::~UnreadServe() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void UnreadServe::Signal(int number) {
    if (pid_ > 0 && !reaped_)
        kill(pid_, number);
}

int UnreadServe::Port() {
    int port = 0;
    // Eventually polls until the child is seen listening. If it never is, the last lookup's 0 is
    // returned.
    Eventually([&] { return (port = ListeningPort(pid_)) != 0; });
    return port;
}

bool UnreadServe::Running() {
    if (reaped_ || pid_ <= 0)
        return false;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Reaping it here stores the status that
    // Wait returns.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
    }
    return !reaped_;
}

int UnreadServe::Wait() { return Eventually([&] { return !Running(); }) ? status_ : -1; }

} // namespace kelnf::test
