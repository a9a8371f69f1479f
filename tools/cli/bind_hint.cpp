#include "bind_hint.h"

#include <fstream>
#include <sstream>

// The client asks the system two things the library cannot tell it, which
// address it sends from towards the device and whether it may bind a low
// port: the only socket calls outside the library, so the one file with the
// system's headers.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace cli {
namespace {

// The lowest port a process may bind without privilege: Linux's sysctl; 0
// where no port needs privilege.
unsigned unprivileged_port_start()
{
#ifdef __linux__
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    unsigned start = 1024;
    if (file && !(file >> start))
        start = 1024;
    return start;
#else
    return 0;
#endif
}

// Whether this process holds CAP_NET_BIND_SERVICE (bit 10 of its effective set).
bool may_bind_privileged()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = 0;
            std::istringstream(line.substr(7)) >> std::hex >> caps;
            return (caps >> 10 & 1) != 0;
        }
    }
    return true;
}

// The local address the system sends from towards the device, or "" when it
// cannot be learnt; a connected UDP socket sends nothing.
std::string sends_from(const std::string &address)
{
    std::string local;
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return local;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    bool open = s != INVALID_SOCKET;
#else
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    bool open = s >= 0;
#endif
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    if (open && inet_pton(AF_INET, address.c_str(), &peer.sin_addr) == 1 &&
        connect(s, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0) {
        sockaddr_in name{};
        socklen_t length = sizeof name;
        char text[INET_ADDRSTRLEN];
        if (getsockname(s, reinterpret_cast<sockaddr *>(&name), &length) == 0 &&
            inet_ntop(AF_INET, &name.sin_addr, text, sizeof text))
            local = text;
    }
#ifdef _WIN32
    if (open)
        closesocket(s);
    WSACleanup();
#else
    if (open)
        close(s);
#endif
    return local;
}

} // namespace

std::string bind_hint(const std::string &address, uint16_t port)
{
    std::string p = std::to_string(port);
    std::string towards = "the local port " + p + " could not be bound on the address towards " + address;
    unsigned start = unprivileged_port_start();
    if (port < start && !may_bind_privileged())
        return towards + ": the library binds the device's port number on this host too, and a port below " +
               std::to_string(start) + " needs CAP_NET_BIND_SERVICE (or a lower net.ipv4.ip_unprivileged_port_start)";
    if (sends_from(address) == address)
        return towards + ": the device is on this host's own address and holds that port itself; run it on "
                         "another loopback address such as 127.0.0.2";
    return towards +
           ": this program or another has that device open already, or another user's program holds the "
           "port (Linux: ss -ulpn 'sport = :" +
           p + "'; Windows, where a port serves one handle whatever its device: netstat -abno -p udp)";
}

} // namespace cli
