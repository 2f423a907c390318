/*
 * Runs programs under a private X server and times how long they take to first draw a window.
 * PrivateDisplay starts Xvfb and reads back the display it picked, then tries to start a session
 * bus for the same children. FirstPaintWatch connects to that display, watches the root window for
 * new windows, puts a DAMAGE object on each one, and counts the first damage report on a window
 * that has been mapped. Call clear before starting a program, so that older events are dropped,
 * and then call wait.
 */
#include "first_paint.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace glix_bench {
namespace {

// The first line a child writes to the pipe, or "" when it closes it first.
std::string first_line(int fd, double timeout)
{
    // Waits on a fixed deadline of TIMEOUT seconds. Each poll waits only for the milliseconds
    // left, so several partial reads together still cannot go past the deadline.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (line.find('\n') == std::string::npos) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd poll_fd{fd, POLLIN, 0};
        // If the deadline passes, or the poll fails or times out, the result is "".
        if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error before any newline also gives "".
        if (got <= 0)
            return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    // Only what comes before the first newline. For example, "1\n" gives "1", which becomes the
    // display name ":1".
    return line.substr(0, line.find('\n'));
}

} // namespace

PrivateDisplay::PrivateDisplay(const std::string& folder)
{
    // Both children get the environment environment_with builds from two empty lists.
    const std::vector<std::string> env = environment_with({}, {});
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        fail("pipe: " + errno_text());
    // Xvfb writes the display it took to descriptor 3 once it accepts clients.
    const pid_t xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                             env, folder + "/xvfb.log", pipe_fds[1]);
    ::close(pipe_fds[1]);
    // The parent's copy of the write end was closed above, so end of file here means Xvfb closed
    // descriptor 3 without writing.
    const std::string display = first_line(pipe_fds[0], 20);
    ::close(pipe_fds[0]);
    // Xvfb is owned before the empty-display check, so a failed start still leaves the child to
    // its Child object when the throw unwinds.
    xvfb_ = std::make_unique<Child>(xvfb);
    if (display.empty())
        fail("Xvfb did not start (see " + folder + "/xvfb.log)");
    name_ = ":" + display;

    if (::pipe(pipe_fds) != 0)
        fail("pipe: " + errno_text());
    // The bus is optional here. If spawn throws, the exception is caught and the write end closed,
    // and bus_address_ stays empty while the display is kept.
    try {
        const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                                 "--address=unix:tmpdir=" + folder},
                                env, folder + "/dbus.log", pipe_fds[1]);
        bus_ = std::make_unique<Child>(bus);
        ::close(pipe_fds[1]);
        bus_address_ = first_line(pipe_fds[0], 20);
    } catch (const std::exception&) {
        ::close(pipe_fds[1]);
    }
    ::close(pipe_fds[0]);
}

PrivateDisplay::~PrivateDisplay()
{
    // The bus goes first and Xvfb last, in the reverse of the order they were started.
    bus_.reset();
    xvfb_.reset();
}

// The DAMAGE requests and event, as the extension's protocol defines them;
// libxcb-damage's headers are not needed for three of them.
namespace {

// Looked up by name. libxcb fills in the major opcode for each request sent with it.
xcb_extension_t damage_extension = {"DAMAGE", 0};

enum : std::uint8_t { kQueryVersion = 0, kCreate = 1, kSubtract = 3 };
// The NonEmpty report level: one event when the damage goes from empty to non-empty, and none
// after that until the damage is subtracted.
constexpr std::uint8_t kReportNonEmpty = 3;

// The opcode and length fields are left 0 here because xcb_send_request writes them.
struct QueryVersionRequest {
    std::uint8_t major_opcode, minor_opcode;
    std::uint16_t length;
    std::uint32_t client_major, client_minor;
};

struct CreateRequest {
    std::uint8_t major_opcode, minor_opcode;
    std::uint16_t length;
    std::uint32_t damage, drawable;
    std::uint8_t level, pad[3];
};

// Sent with repair and parts both 0, so the whole damage is subtracted and the next drawing is
// reported again.
struct SubtractRequest {
    std::uint8_t major_opcode, minor_opcode;
    std::uint16_t length;
    std::uint32_t damage, repair, parts;
};

struct NotifyEvent {
    std::uint8_t response_type, level;
    std::uint16_t sequence;
    std::uint32_t drawable, damage;
};

// xcb_send_request needs two writable iovecs before the first one it is given, so the request goes
// in parts[2]. The count of 2 also covers parts[3], which is empty. The last field tells libxcb
// whether a reply is expected.
template <class Request>
unsigned send(xcb_connection_t* connection, std::uint8_t opcode, Request& request, bool has_reply = false)
{
    const xcb_protocol_request_t info
        = {2, &damage_extension, opcode, static_cast<std::uint8_t>(has_reply ? 0 : 1)};
    iovec parts[4] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    return xcb_send_request(connection, 0, parts + 2, &info);
}

// A round trip: every event the server sent before it is then in the queue.
void round_trip(xcb_connection_t* connection)
{
    // The reply is requested only so the call blocks until the server has answered, and the reply
    // is then freed unread.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

} // namespace

struct FirstPaintWatch::State {
    xcb_connection_t* connection = nullptr;
    std::uint8_t damage_event = 0;
    std::set<std::uint32_t> mapped;
};

FirstPaintWatch::FirstPaintWatch(const std::string& display) : state_(new State)
{
    // On failure the connection object is disconnected and the state deleted by hand, because the
    // constructor throws and the destructor never runs.
    state_->connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(state_->connection)) {
        xcb_disconnect(state_->connection);
        delete state_;
        fail("cannot connect to the X display " + display);
    }
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(state_->connection, &damage_extension);
    if (damage == nullptr || !damage->present) {
        xcb_disconnect(state_->connection);
        delete state_;
        fail("the X server has no DAMAGE extension");
    }
    // Damage notify events arrive with this code, the extension's first event code.
    state_->damage_event = damage->first_event;
    // Asks for DAMAGE version 1.1 and waits for the reply, since the server needs the version
    // before other DAMAGE requests. The reply itself is discarded.
    QueryVersionRequest version{0, 0, 0, 1, 1};
    free(xcb_wait_for_reply(state_->connection, send(state_->connection, kQueryVersion, version, true),
                            nullptr));

    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(state_->connection)).data;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // SubstructureNotify on the root window reports the create and map of every top-level window.
    xcb_change_window_attributes(state_->connection, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(state_->connection);
}

FirstPaintWatch::~FirstPaintWatch()
{
    xcb_disconnect(state_->connection);
    delete state_;
}

void FirstPaintWatch::clear()
{
    // After the round trip, every event sent before it is already queued, so the drain below drops
    // all of them.
    round_trip(state_->connection);
    while (xcb_generic_event_t* event = xcb_poll_for_event(state_->connection))
        free(event);
    // Windows mapped by an earlier program must not count for the next one.
    state_->mapped.clear();
}

// Gives the seconds from START to the first damage report on a mapped window. It fails if TIMEOUT
// passes, the child exits, or the connection breaks.
double FirstPaintWatch::wait(std::chrono::steady_clock::time_point start, double timeout, Child& child)
{
    xcb_connection_t* const connection = state_->connection;
    const int fd = xcb_get_file_descriptor(connection);
    for (;;) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (event == nullptr) {
            if (xcb_connection_has_error(connection))
                fail("the connection to the X display broke");
            const double waited
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (waited > timeout)
                fail("no window was drawn within " + std::to_string(static_cast<int>(timeout)) + " s");
            if (!child.running())
                fail("the program ended before its window was drawn");
            pollfd poll_fd{fd, POLLIN, 0};
            ::poll(&poll_fd, 1, 50);
            continue;
        }
        // The high bit only marks an event sent by another client, so it is cleared before the
        // type is compared.
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_CREATE_NOTIFY) {
            // The damage object has to exist before the program draws, which
            // it does only once the server has told it the window is shown.
            const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
            // The new window is named by the create notify, and the DAMAGE object id comes from
            // xcb_generate_id.
            CreateRequest create{0, 0, 0, xcb_generate_id(connection), created->window, kReportNonEmpty, {}};
            send(connection, kCreate, create);
            xcb_flush(connection);
        } else if (type == XCB_MAP_NOTIFY) {
            state_->mapped.insert(reinterpret_cast<xcb_map_notify_event_t*>(event)->window);
        } else if (type == state_->damage_event) {
            const auto* notify = reinterpret_cast<NotifyEvent*>(event);
            // A report counts only for a window whose map notify has already arrived.
            if (state_->mapped.count(notify->drawable) != 0) {
                free(event);
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            // Drawn before it was shown: report the next drawing too.
            SubtractRequest subtract{0, 0, 0, notify->damage, 0, 0};
            send(connection, kSubtract, subtract);
            xcb_flush(connection);
        }
        free(event);
    }
}

} // namespace glix_bench
