// UUCP lock files end to end: the terminal against lock files planted as
// other programs leave them, its own lock file for the whole session and
// none after it, and busybox microcom on the same port, both ways; the
// modem tool (its build that waits one second) against the same. The
// suite's lock directory is its own (private_locks.cpp); a test that needs
// it missing or read-only changes it for the program alone.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "harness.h"
#include "sandbox.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

const std::string linkterm = program("varo_linkterm");
const std::string modem_port = CELLCTL3_MODEM_PORT;

// The lock file of a device by the name it was given.
std::string lock_of(const std::string& device)
{
    return lock_directory + "/LCK.." + fs::path(device).filename().string();
}

// A lock file as a program writes its process id: `format` "%4d\n" as
// busybox microcom, "%10d\n" as the convention has it.
std::string pid_text(const char* format, pid_t pid)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), format, static_cast<int>(pid));
    return text.data();
}

void write_file(const std::string& path, std::string_view bytes)
{
    const unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    write_all(file.get(), bytes);
}

// `path` (a link itself, not what it leads to) last changed `seconds` ago.
void make_old(const std::string& path, int seconds)
{
    timespec times[2]{};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A process that has ended and been reaped: its id names no live process.
pid_t gone_process()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// A child of the test that has ended and is not reaped yet (a zombie):
// kill() still finds it, though it holds nothing. Reaped when it goes.
struct unreaped_child {
    pid_t pid = fork();

    unreaped_child()
    {
        if (pid == 0) {
            _exit(0);
        }
        EXPECT_TRUE(eventually([&] { return state_of(pid) == 'Z'; })) << "the child did not end";
    }
    ~unreaped_child() { waitpid(pid, nullptr, 0); }
    unreaped_child(const unreaped_child&) = delete;
    unreaped_child& operator=(const unreaped_child&) = delete;
};

// The terminal on `device`, the user's terminal a pty; `ready` once the
// keyboard process waits for keys in key mode (and the lock file is made).
struct session {
    process program;
    std::string screen;

    explicit session(const std::string& device, std::function<void()> before_exec = {})
        : program(launch({linkterm, device}, {.mode = stdio_mode::terminal, .before_exec = std::move(before_exec)}))
    {
    }
    [[nodiscard]] bool ready()
    {
        return read_until(program.terminal.get(), "Open Uart and set baud rate OK!!\r\n", screen) &&
               eventually([&] { return (settings_of(program.terminal.get()).c_lflag & (ICANON | ECHO)) == 0; });
    }
    [[nodiscard]] std::string end()
    {
        write_all(program.terminal.get(), "%");
        const auto status = program.wait(5s);
        return status ? exited(*status) : "still running";
    }
};

// Who holds a port, as the refusals name it: the process its lock file
// `lock` names, or the file alone where it names none that can be read.
std::string held_by(const std::string& lock, pid_t named)
{
    return named > 0 ? " (process " + std::to_string(named) + "): lock file " + lock
                     : ": lock file " + lock + " is unreadable, taken over once it is a minute old";
}

// The terminal refused `device`: status 1 and the line that says why, `by`
// naming the holder.
std::string refusal(const std::string& device, const std::string& by, std::function<void()> before_exec = {})
{
    process second = launch({linkterm, device}, {.before_exec = std::move(before_exec)});
    second.close_input();
    const auto status = second.wait(5s);
    return (status ? exited(*status) : "still running") + " " +
           lines_match(drain(second.output.get()),
                       {"ERROR: (varo_linkterm.cpp, #): main: Device " + device + " is in use by another program" + by,
                        "ERROR: (varo_linkterm.cpp, #): main: Open device failed !!"});
}

// The modem tool's exchange of `command` with the modem played by the test
// on `port`, which the tool finds at its modem port's path; the reply file
// in a scratch directory.
struct modem_exchange {
    scratch_dir replies;
    process tool;

    // `other_name`: the port also appears under that name beside it.
    modem_exchange(const serial_pty& port, const std::string& command, const std::string& other_name = "")
        : tool(launch({CELLCTL3_QUICK, "90", command}, {.before_exec = [&] {
                          std::vector<file_binding> names{{port.path, modem_port}};
                          if (!other_name.empty()) {
                              names.push_back({port.path, fs::path(modem_port).parent_path() / other_name});
                          }
                          private_directory(fs::path(modem_port).parent_path(), names);
                          bind_directory(replies.path(), fs::path(CELLCTL3_REPLY_FILE).parent_path());
                      }}))
    {
    }
};

bool is_plain_file(const std::string& path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Lock files as other programs leave them: one naming a live process holds
// the port (the terminal names the process and the file), whatever the
// form of its process id; a young one that says nothing readable holds it
// too (it may be being written: the refusal says when it is taken over).
// One naming a process that is gone, or that has died and is not reaped
// yet, or old and unreadable, is taken over. A link at the lock file's name
// is never followed: what it leads to is neither read nor written. An old
// directory cannot be taken over (it may hold files): the session says so
// and goes on without a lock file of its own.
TEST(LockFiles, HonoursOthersAndTakesOverStaleOnes)
{
    const pid_t live = getpid();
    const unreaped_child dead;
    int binary = live;
    const std::string binary_pid(reinterpret_cast<const char*>(&binary), sizeof binary);
    enum class kind { file, link, directory };
    struct case_ {
        const char* name;
        std::string text;    // what the lock file holds
        int age_s;           // how long ago it was last written
        kind made;           // a file, a link to a file holding `text`, or a directory
        bool held;
        pid_t named;         // the process the refusal names, if held
    };
    const std::vector<case_> cases{
        {"live, as busybox microcom writes it", pid_text("%4d\n", live), 0, kind::file, true, live},
        {"live, ten characters", pid_text("%10d\n", live), 0, kind::file, true, live},
        {"live, as minicom writes it", pid_text("%10d minicom root\n", live), 0, kind::file, true, live},
        {"live, a binary int", binary_pid, 0, kind::file, true, live},
        {"live, old", pid_text("%10d\n", live), 3600, kind::file, true, live},
        {"young garbage", "garbage\n", 0, kind::file, true, 0},
        {"young and empty", "", 0, kind::file, true, 0},
        {"a process that is gone", pid_text("%10d\n", gone_process()), 0, kind::file, false, 0},
        {"a process that has died, not reaped yet", pid_text("%4d\n", dead.pid), 0, kind::file, false, 0},
        {"old garbage", "garbage\n", 120, kind::file, false, 0},
        {"a young link to a live lock", pid_text("%10d\n", live), 0, kind::link, true, 0},
        {"an old link to a live lock", pid_text("%10d\n", live), 120, kind::link, false, 0},
        {"a young directory", "", 0, kind::directory, true, 0},
        {"an old directory", "", 120, kind::directory, false, 0},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        const serial_pty device = open_serial_pty();
        const scratch_dir dir;
        const std::string lock = lock_of(device.path);
        const std::string target = dir / "target";
        if (c.made == kind::directory) {
            ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
        }
        else {
            write_file(c.made == kind::link ? target : lock, c.text);
        }
        if (c.made == kind::link) {
            ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
        }
        make_old(lock, c.age_s);
        if (c.held) {
            EXPECT_EQ(refusal(device.path, held_by(lock, c.named)), exit_text(1) + " ");
            if (c.made != kind::directory) {
                EXPECT_EQ(hex_dump(read_file(lock)), hex_dump(c.text)) << "the lock file changed";
            }
        }
        else {
            session run(device.path);
            ASSERT_TRUE(run.ready()) << run.screen;
            if (c.made == kind::directory) {
                EXPECT_NE(run.screen.find("open_device: lock file " + lock +
                                          " is in the way and cannot be removed: the port is taken without it\r\n"),
                          std::string::npos)
                    << run.screen;
            }
            else {
                EXPECT_TRUE(is_plain_file(lock));
                EXPECT_EQ(read_file(lock), pid_text("%10d\n", run.program.job));
            }
            EXPECT_EQ(run.end(), exit_text(0));
            EXPECT_EQ(fs::is_directory(fs::symlink_status(lock)), c.made == kind::directory)
                << "the lock file is left, or the directory is gone";
        }
        if (c.made == kind::link) {
            EXPECT_EQ(hex_dump(read_file(target)), hex_dump(c.text)) << "the link was followed";
        }
        c.made == kind::directory ? rmdir(lock.c_str()) : unlink(lock.c_str());
    }
}

// The session's own lock file stands from the moment the port is the
// program's to the end of the session, under the name given and, for a
// link, under the device's own name too; it is gone after every way out:
// '%', an ending signal to the program, the device hanging up (the relay
// process ends the session).
TEST(LockFiles, KeepsItsOwnForTheSessionOnly)
{
    enum class way { escape, terminate, hang_up_signal, device_hangs_up };
    struct case_ {
        const char* name;
        way how;
        bool by_link;
        std::string status;
    };
    const std::vector<case_> cases{
        {"%", way::escape, false, exit_text(0)},
        {"% on a link", way::escape, true, exit_text(0)},
        {"SIGTERM", way::terminate, false, signal_text(SIGTERM)},
        {"SIGHUP on a link", way::hang_up_signal, true, signal_text(SIGHUP)},
        {"the device hangs up", way::device_hangs_up, false, exit_text(3)},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.name);
        serial_pty device = open_serial_pty();
        const scratch_dir dir;
        const std::string given = c.by_link ? dir / "modem" : device.path;
        if (c.by_link) {
            ASSERT_EQ(symlink(device.path.c_str(), given.c_str()), 0);
        }
        std::vector<std::string> locks{lock_of(device.path)};
        if (c.by_link) {
            locks.push_back(lock_of(given));
        }
        session run(given);
        ASSERT_TRUE(run.ready()) << run.screen;
        for (const std::string& lock : locks) {
            EXPECT_EQ(read_file(lock), pid_text("%10d\n", run.program.job)) << lock;
        }
        std::string status;
        if (c.how == way::escape) {
            status = run.end();
        }
        else {
            if (c.how == way::device_hangs_up) {
                device.master.reset();
            }
            else {
                kill(run.program.job, c.how == way::terminate ? SIGTERM : SIGHUP);
            }
            const auto ended = run.program.wait(5s);
            status = ended ? exited(*ended) : "still running";
        }
        EXPECT_EQ(status, c.status);
        for (const std::string& lock : locks) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << lock << " is left";
        }
    }
}

// The removal takes only its own: a lock file that another program made
// after taking ours over for stale (the process id in it is another's)
// stays when the session ends.
TEST(LockFiles, LeavesAnotherProgramsInPlace)
{
    const serial_pty device = open_serial_pty();
    const std::string lock = lock_of(device.path);
    session run(device.path);
    ASSERT_TRUE(run.ready()) << run.screen;
    const std::string theirs = pid_text("%10d\n", getpid());
    unlink(lock.c_str());
    write_file(lock, theirs);
    EXPECT_EQ(run.end(), exit_text(0));
    EXPECT_EQ(read_file(lock), theirs);
    unlink(lock.c_str());
}

// busybox microcom keeps a lock file and takes no flock: it is refused
// while a session holds the port, and a session is refused, naming it,
// while it holds the port, also where it opened it through a link of
// another name (its lock file then has that name).
TEST(LockFiles, KeepsBusyboxMicrocomOutAndIsKeptOut)
{
    const std::string busybox = access("/bin/busybox", X_OK) == 0 ? "/bin/busybox" : "/usr/bin/busybox";
    if (access(busybox.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no busybox here";
    }
    const serial_pty device = open_serial_pty();
    {
        session run(device.path);
        ASSERT_TRUE(run.ready()) << run.screen;
        process microcom = launch({busybox, "microcom", device.path});
        const auto status = microcom.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(1));
        EXPECT_NE(drain(microcom.errors.get()).find("File exists"), std::string::npos);
        EXPECT_EQ(run.end(), exit_text(0));
    }
    process microcom = launch({busybox, "microcom", device.path});
    ASSERT_TRUE(eventually([&] { return read_file(lock_of(device.path)) == pid_text("%4d\n", microcom.pid); }))
        << "microcom made no lock file";
    EXPECT_EQ(refusal(device.path, held_by(lock_of(device.path), microcom.pid)), exit_text(1) + " ");
    // Killed, it leaves its lock file, stale, for the next test on a pty of
    // this number.
    microcom = process();
    unlink(lock_of(device.path).c_str());

    const scratch_dir dir;
    const std::string link = dir / "port";
    ASSERT_EQ(symlink(device.path.c_str(), link.c_str()), 0);
    microcom = launch({busybox, "microcom", link});
    ASSERT_TRUE(eventually([&] { return !holders_of(device.path).empty(); })) << "microcom did not open the port";
    EXPECT_EQ(refusal(device.path, " (process " + std::to_string(microcom.pid) + ")"), exit_text(1) + " ");
    microcom = process();
    unlink(lock_of(link).c_str());
}

// Another program on the port under another name: one that has the device
// open through a link of its own name (taking no lock, or locking that name
// alone), or a lock file for another name of the device in /dev (a link such
// as /dev/modem) naming a live process. The terminal refuses the port, the
// modem tool waits for it and gives up; both name the holder as for a lock
// file of the port's own name.
TEST(LockFiles, SeesAnotherProgramOnThePortUnderAnotherName)
{
    struct case_ {
        const char* name;
        bool open_by_link;  // else a lock file for /dev/modem
        bool modem_tool;    // else the terminal
    };
    for (const case_& c : {case_{"open through a link, the terminal", true, false},
                           case_{"open through a link, the modem tool", true, true},
                           case_{"a lock file for /dev/modem, the terminal", false, false},
                           case_{"a lock file for /dev/modem, the modem tool", false, true}}) {
        SCOPED_TRACE(c.name);
        const serial_pty device = open_serial_pty();
        const scratch_dir dir;
        const std::string link = dir / "port";
        ASSERT_EQ(symlink(device.path.c_str(), link.c_str()), 0);
        process holder;
        const std::string other_lock = lock_directory + "/LCK..modem";
        std::string by = held_by(other_lock, getpid());
        if (c.open_by_link) {
            holder = launch({"/bin/sh", "-c", "exec cat < \"$0\" > /dev/null", link});
            ASSERT_TRUE(eventually([&] { return !holders_of(device.path).empty(); }));
            by = " (process " + std::to_string(holder.pid) + ")";
        }
        else {
            write_file(other_lock, pid_text("%10d\n", getpid()));
        }
        if (c.modem_tool) {
            modem_exchange exchange(device, "AT", "modem");
            const auto status = exchange.tool.wait(5s);
            EXPECT_EQ(status ? exited(*status) : "still running", exit_text(EBUSY));
            EXPECT_EQ(drain(exchange.tool.errors.get()),
                      "cellctl3: " + modem_port + ": the modem port is in use by another program" + by + "\n");
        }
        else if (c.open_by_link) {
            EXPECT_EQ(refusal(device.path, by), exit_text(1) + " ");
        }
        else {
            EXPECT_EQ(refusal("/dev/ttyS9", by, [&] {
                          private_directory("/dev", {{device.path, "/dev/ttyS9"}, {device.path, "/dev/modem"}});
                      }),
                      exit_text(1) + " ");
        }
        EXPECT_EQ(hex_dump(drain(device.master.get(), 10ms)), "") << "the device heard something";
        unlink(other_lock.c_str());
    }
}

// /dev/tty is the terminal behind it: other processes that have their own
// /dev/tty open hold nothing of the user's terminal, which the terminal
// refuses as its own (not as in use by another program).
TEST(LockFiles, TakesDevTtyForTheTerminalBehindIt)
{
    if (emulated) {
        GTEST_SKIP() << no_tty_device_number_under_emulation;
    }
    process other = launch({"/bin/sh", "-c", "exec sleep 60 3</dev/tty"}, {.mode = stdio_mode::terminal});
    ASSERT_TRUE(eventually([&] { return !holders_of("/dev/tty").empty(); })) << "nothing has /dev/tty open";
    process job = launch({linkterm, "/dev/tty"}, {.mode = stdio_mode::terminal});
    const auto status = job.wait(5s);
    EXPECT_EQ(status ? exited(*status) : "still running", exit_text(1));
    const std::string refused = "ERROR: (varo_linkterm.cpp, #): main: ";
    EXPECT_EQ("", lines_match(drain(job.terminal.get()),
                              {refused + "Device /dev/tty is the terminal this program runs on",
                               refused + "Open device failed !!"}));
}

// While a program has the port, another account's program cannot open it,
// by any name (root's can: the lock files and the look at who has it open
// keep those out); once the program has let it go, it can.
TEST(LockFiles, KeepsOtherAccountsOutWhileThePortIsTheirs)
{
    // The error of opening `path` as nobody, or 0.
    auto open_as_nobody = [](const std::string& path) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(255);
            }
            _exit(unique_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)).valid() ? 0 : errno);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        SCOPED_TRACE("the terminal");
        const serial_pty device = open_serial_pty();
        ASSERT_EQ(chmod(device.path.c_str(), 0666), 0);
        session run(device.path);
        ASSERT_TRUE(run.ready()) << run.screen;
        EXPECT_EQ(open_as_nobody(device.path), EBUSY);
        EXPECT_EQ(run.end(), exit_text(0));
        EXPECT_EQ(open_as_nobody(device.path), 0);
    }
    {
        SCOPED_TRACE("the modem tool");
        const serial_pty port = open_serial_pty();
        ASSERT_EQ(chmod(port.path.c_str(), 0666), 0);
        modem_exchange exchange(port, "AT");
        std::string heard;
        ASSERT_TRUE(read_until(port.master.get(), "AT\r", heard)) << hex_dump(heard);
        EXPECT_EQ(open_as_nobody(port.path), EBUSY);
        write_all(port.master.get(), "AT\r\r\nOK\r\n");
        const auto status = exchange.tool.wait(5s);
        EXPECT_EQ(status ? exited(*status) : "still running", exit_text(0));
        EXPECT_EQ(open_as_nobody(port.path), 0);
    }
}

// Without a lock directory, or with one the program cannot write, or where
// a lock file can be made but not its text (no byte left), the session
// works as without lock files, and leaves none (an empty one would hold the
// port for a minute); a lock file it can read is still honoured.
TEST(LockFiles, WorksWithoutAWritableLockDirectory)
{
    auto missing = [] {
        small_tmpfs("/run", 4096);
        struct stat info{};
        if (stat("/var/lock", &info) == 0) {
            small_tmpfs("/var", 4096);
        }
    };
    auto read_only = [] { bind_directory(lock_directory, lock_directory, true); };
    {
        SCOPED_TRACE("missing");
        const serial_pty device = open_serial_pty();
        session run(device.path, missing);
        ASSERT_TRUE(run.ready()) << run.screen;
        EXPECT_EQ(run.end(), exit_text(0));
    }
    {
        SCOPED_TRACE("read-only");
        const serial_pty device = open_serial_pty();
        session run(device.path, read_only);
        ASSERT_TRUE(run.ready()) << run.screen;
        EXPECT_FALSE(fs::exists(lock_of(device.path)));
        EXPECT_EQ(run.end(), exit_text(0));
    }
    {
        SCOPED_TRACE("no byte left");
        const serial_pty device = open_serial_pty();
        session run(device.path, [] {
            small_tmpfs(lock_directory, 4096);
            const unique_fd filler(open((lock_directory + "/filler").c_str(), O_WRONLY | O_CREAT, 0644));
            const std::string block(4096, 'x');
            while (write(filler.get(), block.data(), block.size()) > 0) {
            }
        });
        ASSERT_TRUE(run.ready()) << run.screen;
        // The lock directory as the program sees it (where /var/lock is a
        // link, what it leads to).
        const std::string seen =
            "/proc/" + std::to_string(run.program.job) + "/root" + fs::canonical(lock_directory).string();
        EXPECT_TRUE(fs::exists(seen + "/filler"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(seen + "/" + fs::path(lock_of(device.path)).filename().string())))
            << "a lock file without its text is left";
        EXPECT_EQ(run.end(), exit_text(0));
    }
    {
        SCOPED_TRACE("read-only, another program's lock file in it");
        const serial_pty device = open_serial_pty();
        write_file(lock_of(device.path), pid_text("%10d\n", getpid()));
        process second = launch({linkterm, device.path}, {.before_exec = read_only});
        second.close_input();
        const auto status = second.wait(5s);
        ASSERT_TRUE(status);
        EXPECT_EQ(exited(*status), exit_text(1));
        unlink(lock_of(device.path).c_str());
    }
}

// The modem tool takes the port over from a lock file naming a holder that
// has died and is not reaped yet at once: waiting for it, it would give up
// after its second with 16 and send nothing.
TEST(LockFiles, ModemToolTakesOverADeadHoldersLockFile)
{
    const unreaped_child dead;
    const serial_pty port = open_serial_pty();
    const std::string lock = lock_of(modem_port);
    write_file(lock, pid_text("%10d\n", dead.pid));
    modem_exchange exchange(port, "AT");
    std::string heard;
    EXPECT_TRUE(read_until(port.master.get(), "AT\r", heard)) << hex_dump(heard);
    write_all(port.master.get(), "AT\r\r\nOK\r\n");
    const auto status = exchange.tool.wait(5s);
    EXPECT_EQ(status ? exited(*status) : "still running", exit_text(0)) << drain(exchange.tool.errors.get());
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock file is left";
    unlink(lock.c_str());
}

// The modem tool's message when it gives up on a held port names the
// holder and its lock file as the terminal's refusal does.
TEST(LockFiles, ModemToolNamesTheLockFileItGivesUpOn)
{
    const serial_pty port = open_serial_pty();
    const std::string lock = lock_of(modem_port);
    for (const pid_t named : {getpid(), 0}) {
        SCOPED_TRACE(named);
        write_file(lock, named > 0 ? pid_text("%10d\n", named) : "garbage");
        modem_exchange exchange(port, "AT");
        const auto status = exchange.tool.wait(5s);
        EXPECT_EQ(status ? exited(*status) : "still running", exit_text(EBUSY));
        EXPECT_EQ(drain(exchange.tool.errors.get()), "cellctl3: " + modem_port +
                                                          ": the modem port is in use by another program" +
                                                          held_by(lock, named) + "\n");
        unlink(lock.c_str());
    }
    EXPECT_EQ(hex_dump(drain(port.master.get(), 10ms)), "") << "the modem heard the command";
}
