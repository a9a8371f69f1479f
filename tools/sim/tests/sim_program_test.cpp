// The olvadi-sim program as a child process: its command line, its one line
// of output, and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/peer.h"

// Runs the simulator program as a separate process with its stdout and stderr on pipes, and judges
// it by its output and exit status. The serving tests take the port from the first line of stdout,
// exchange one hand-written frame over UDP and send SIGTERM. The refusal test expects the program
// to end by itself. All of them wait for the exit before reading a pipe to its end, because that
// read would block while the child still held the pipe open. The environment declared here is
// passed on to each child.
extern char **environ;

namespace {

// Plain numbers with no destructor: whoever spawns a child must reap it with wait_exit and then
// call close_pipes. Tests check pid > 0 first, because kill with pid -1 would signal every process
// the caller may signal.
struct child {
    pid_t pid = -1;
    int out = -1; // its stdout
    int err = -1; // its stderr
};

child spawn_sim(const std::vector<std::string> &args)
{
    int out[2], err[2];
    child c;
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return c;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Carried out in the child, in this order, before the program starts: the write ends become
    // its stdout and stderr, and the read ends, which only the test uses, are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and must outlive the spawn call.
    std::vector<std::string> all = {OLVADI_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&c.pid, OLVADI_SIM_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its copies of the write ends; otherwise read_all would never see
    // end of file, even after the child has exited.
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    // posix_spawn returns the error number itself and leaves the pid unspecified on failure, so
    // the pid is set back to -1.
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn failed: " << rc;
        c.pid = -1;
    }
    return c;
}

// Reads from `fd` until a newline, end of file or timeout_ms.
std::string read_line(int fd, int timeout_ms)
{
    std::string line;
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0)
            break;
        char ch;
        // One byte at a time, so that nothing after the newline is consumed: the test that expects
        // no further output reads the rest with read_all.
        ssize_t n = read(fd, &ch, 1);
        if (n <= 0 || ch == '\n')
            break;
        line.push_back(ch);
    }
    return line;
}

// Blocks without a timeout until every write end is closed, so call it after wait_exit.
std::string read_all(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// The child's exit status, or -1 when it did not exit within timeout_ms (then it is killed).
int wait_exit(child *c, int timeout_ms)
{
    // Nothing drains the pipes during this wait, so a child that prints more than a pipe holds
    // would block and be killed at the deadline.
    uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(c->pid, &status, WNOHANG);
        if (r == c->pid)
            break;
        if (now_ms() >= deadline) {
            kill(c->pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon, and it reaps the child.
            waitpid(c->pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    // Death by a signal also gives -1, so a crash, or a SIGTERM the program did not handle, cannot
    // pass for status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void close_pipes(child *c)
{
    close(c->out);
    close(c->err);
}

TEST(SimProgram, ServesUntilSigtermAndExitsCleanly)
{
    // Port 0 lets the system choose a free port; the program's first line tells which.
    child c = spawn_sim({"--address", "127.0.0.2", "--port", "0", "--values", OLVADI_SIM_SAMPLE_VALUES});
    ASSERT_GT(c.pid, 0);
    std::string line = read_line(c.out, 10000);
    const std::string prefix = "listening on 127.0.0.2:";
    // rfind with position 0 matches only at the start of the line.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << "first line: '" << line << "'";
    int port = std::stoi(line.substr(prefix.size()));
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);

    // Read 0x10 (04 D2 in the sample file).
    test_peer client{LOOPBACK_LIBRARY};
    plat_endpoint to{true, static_cast<uint16_t>(port), LOOPBACK_DEVICE};
    // 0x12 is the whole frame's 18 bytes: 10 of framing and one 8-byte entry with id 0x10, length
    // 2 and two zero bytes. The reply repeats sequence 09 and has 0x40 added to the command byte,
    // 0x12 to 0x52.
    client.send_to(to, {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x12, 0x09, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00,
                        0x00, 0xA5, 0x0F});
    datagram d{};
    ASSERT_TRUE(client.receive(&d));
    EXPECT_EQ(d.data, (bytes{0xF0, 0x5A, 0x00, 0x0C, 0x83, 0x52, 0x09, 0x00, 0x04, 0xD2, 0xA5, 0x0F}));

    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&c, 10000), 0);
    std::string rest = read_all(c.out);
    EXPECT_EQ(rest, "") << "exactly one line on stdout";
    std::string err = read_all(c.err);
    // The space after the number keeps a count such as 10 from matching.
    EXPECT_NE(err.find("values_reads=1 "), std::string::npos) << err;
    EXPECT_NE(err.find("replies_sent=1 "), std::string::npos) << err;
    close_pipes(&c);
}

TEST(SimProgram, InjectsFaultsAndPrintsTheirCounts)
{
    // Probability 1 spoils every reply, so one request is enough.
    child c = spawn_sim(
        {"--port", "0", "--values", OLVADI_SIM_SAMPLE_VALUES, "--wrong-sequence", "1", "--seed", "42"});
    ASSERT_GT(c.pid, 0);
    std::string line = read_line(c.out, 10000);
    const std::string prefix = "listening on 127.0.0.2:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << "first line: '" << line << "'";
    int port = std::stoi(line.substr(prefix.size()));

    test_peer client{LOOPBACK_LIBRARY};
    plat_endpoint to{true, static_cast<uint16_t>(port), LOOPBACK_DEVICE};
    client.send_to(to, {0xF0, 0x5A, 0x00, 0x12, 0x83, 0x12, 0x09, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x00,
                        0x00, 0xA5, 0x0F});
    datagram d{};
    ASSERT_TRUE(client.receive(&d));
    // Only the sequence byte is wrong, 0A for the 09 sent; the value and the framing are intact.
    EXPECT_EQ(d.data, (bytes{0xF0, 0x5A, 0x00, 0x0C, 0x83, 0x52, 0x0A, 0x00, 0x04, 0xD2, 0xA5, 0x0F}));

    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(&c, 10000), 0);
    std::string err = read_all(c.err);
    EXPECT_NE(err.find(" fault_wrong_sequence=1 "), std::string::npos) << err;
    EXPECT_NE(err.find(" fault_drop=0 "), std::string::npos) << err;
    close_pipes(&c);
}

struct bad_command_line {
    std::vector<std::string> args;
    // 64 when the command line itself is refused, and then the usage text is required too; 1 when
    // the arguments are well formed but the values file cannot be read.
    int status;
    const char *says;
};

TEST(SimProgram, RefusesBadArguments)
{
    // Many cases lie just outside what is accepted: 65536 is one above the highest port, and 0.6 +
    // 0.5 makes 1.1 although each probability alone is valid.
    const bad_command_line cases[] = {
        {{"--port"}, 64, "--port needs a value"},
        {{"--port", "65536"}, 64, "--port '65536'"},
        {{"--port", "-1"}, 64, "--port '-1'"},
        {{"--port", "12a"}, 64, "--port '12a'"},
        {{"--port", ""}, 64, "--port ''"},
        {{"--address", "localhost"}, 64, "--address 'localhost'"},
        {{"--address", "127.0.0"}, 64, "--address '127.0.0'"},
        {{"--address", "127.0.0.02"}, 64, "--address '127.0.0.02'"},
        {{"--port", "0", "--port", "1"}, 64, "--port given twice"},
        {{"--values", ""}, 64, "--values needs a file name"},
        {{"--verbose"}, 64, "unknown argument '--verbose'"},
        {{"5020"}, 64, "unknown argument '5020'"},
        {{"--port", "0", "--values", "/nonexistent/values.txt"}, 1, "values.txt: cannot be read"},
        {{"--drop", "1.5"}, 64, "--drop '1.5' is not a probability"},
        {{"--garbage", "-0.1"}, 64, "--garbage '-0.1'"},
        {{"--stray", "0,5"}, 64, "--stray '0,5'"},
        {{"--late", "0.5"}, 64, "--late '0.5' is not MS:P"},
        {{"--late", "0:0.5"}, 64, "--late '0:0.5'"},
        {{"--seed", "x"}, 64, "--seed 'x'"},
        {{"--drop", "0.1", "--drop", "0.2"}, 64, "--drop given twice"},
        {{"--drop", "0.6", "--duplicate", "0.5"}, 64, "add up to more than 1"},
    };
    for (const bad_command_line &b : cases) {
        std::string shown;
        // The quotes keep an empty argument visible in the trace.
        for (const std::string &a : b.args)
            shown += "'" + a + "' ";
        SCOPED_TRACE(shown);
        child c = spawn_sim(b.args);
        ASSERT_GT(c.pid, 0);
        EXPECT_EQ(wait_exit(&c, 10000), b.status);
        // A refused start must not print the listening line.
        EXPECT_EQ(read_all(c.out), "");
        std::string err = read_all(c.err);
        EXPECT_NE(err.find(b.says), std::string::npos) << err;
        if (b.status == 64) {
            EXPECT_NE(err.find("usage: olvadi-sim"), std::string::npos) << err;
        }
        close_pipes(&c);
    }
}

} // namespace
