// The agent's ostrel.sock connection handling: arbitrary bytes arrive on one
// connection, cut into reads of varying size, from the hastor the agent
// started or from another local client. Every whole frame goes to its
// handler; the connection must come out either still open or dropped, and
// the session state must stay sound.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Agent.h"
#include "FuzzSupport.h"
#include "SocketServer.h"
#include "Torvin/LogFile.h"
#include "Torvin/Selector.h"
#include "WebServer.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct World {
    WebServer server;
    SocketServerThread sockets{server};
    Selector selector{1000, 500};

    World() {
        server.GetAgent().SetRcXml("<Resource/>");
        server.GetAgent().SetConfXml("<Conf/>");
        server.GetAgent().SetHastorPid(getpid());
        selector.Init();
    }
};

World& TheWorld() {
    static World* world = [] {
        ECGlobalSetLogCallback([](int, const char*) {}, 5);
        // Nothing the handlers touch (quorin.sock, hastor.conf) is on the machine.
        fuzzsupport::PrivateRoot("ostrel-agt-fuzz");
        return new World();
    }();
    return *world;
}

}  // namespace

// The first byte: bit 0 makes the peer the hastor the agent started; the
// rest, with the second byte, the size of the reads the bytes arrive in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    World& world = TheWorld();
    Agent& agent = world.server.GetAgent();
    agent.SetSessionId("SESSION");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return 0;
    }
    torvin::PeerCredentials peer;
    peer.pid = getpid();
    peer.uid = getuid();
    bool fromHastor = (data[0] & 1) != 0;
    auto* connection =
        new SocketServer(&world.selector, pair[0], world.sockets, peer, fromHastor,
                         agent.GetHastorGeneration(), world.sockets.NextConnectionId());
    Check(connection->Init() == 1);
    Check(world.selector.Register(connection));
    world.sockets.AddConnection(connection);

    size_t piece = 1 + (data[0] >> 1) % 64 + data[1];
    const uint8_t* bytes = data + 2;
    size_t left = size - 2;
    bool dropped = false;
    while (left > 0 && !dropped) {
        size_t n = left < piece ? left : piece;
        dropped = connection->ReceiveBytes(bytes, n) < 0;
        bytes += n;
        left -= n;
    }
    if (!fromHastor) {
        // Only the hastor may change the session.
        Check(agent.GetSessionId() == "SESSION");
    }
    // The connection leaves the loop either way; dropped ones have left the
    // registry already.
    world.sockets.Forget(connection);
    world.selector.Unregister(connection);
    close(pair[1]);
    return 0;
}
