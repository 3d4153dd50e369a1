// The stand-in driver's two halves: the child installs the filter and
// sends its listener over a socket pair before exec; the test receives it
// and answers each intercepted call until the program ends. See
// driver_standin.h for why the calls must never reach the kernel.
#include "driver_standin.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "monotonic_clock.h"
#include "sandbox.h"

namespace harness {

namespace {

// A one-byte datagram that can carry one descriptor.
struct descriptor_message {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr header{};

    descriptor_message()
    {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    descriptor_message(const descriptor_message&) = delete;
    descriptor_message& operator=(const descriptor_message&) = delete;
};

// The listener the child sends once its filter is in place; none if the
// child sends nothing in time (it failed before, or never started).
unique_fd receive_listener(int socket, duration timeout)
{
    pollfd handed{socket, POLLIN, 0};
    if (poll(&handed, 1, static_cast<int>(timeout.count())) != 1) {
        return unique_fd();
    }
    descriptor_message message;
    if (recvmsg(socket, &message.header, 0) != 1 || CMSG_FIRSTHDR(&message.header) == nullptr) {
        return unique_fd();
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof fd);
    return unique_fd(fd);
}

// Takes one request, notes it as the driver would see it, and answers it:
// success, or `error` when it is not 0. A request whose process has gone
// in the meantime fails to arrive, and is skipped.
void answer_one(int listener, int error, std::vector<driver_request>& received)
{
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        return;
    }
    std::error_code ignored;
    const std::string link = "/proc/" + std::to_string(request.pid) + "/fd/" +
                             std::to_string(static_cast<int>(request.data.args[0]));
    received.push_back({std::filesystem::read_symlink(link, ignored).string(),
                        static_cast<unsigned int>(request.data.args[1]),
                        static_cast<unsigned long>(request.data.args[2])});
    seccomp_notif_resp response{};
    response.id = request.id;
    response.val = 0;
    response.error = -error;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace

driver_standin::driver_standin()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    test_end_.reset(ends[0]);
    child_end_.reset(ends[1]);
}

void driver_standin::install() const
{
    // Low word of the request code: the kernel takes it as an unsigned int.
    const sock_filter body[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    const int listener = load_seccomp_filter(body, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    // Hand the listener over; it stays valid in flight after the exec.
    descriptor_message message;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    if (sendmsg(child_end_.get(), &message.header, 0) != 1) {
        _exit(124);
    }
    close(listener);
}

std::vector<driver_request> driver_standin::serve(duration timeout, int error)
{
    std::vector<driver_request> received;
    child_end_.reset();
    const unique_fd listener = receive_listener(test_end_.get(), timeout);
    if (!listener.valid()) {
        return received;
    }
    const deadline by = deadline::after_ms(timeout.count());
    while (!by.passed()) {
        pollfd ready{listener.get(), POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        if ((ready.revents & POLLIN) == 0) {
            break;  // every process under the filter has ended
        }
        answer_one(listener.get(), error, received);
    }
    return received;
}

}  // namespace harness
