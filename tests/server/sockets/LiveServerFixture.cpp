#include "LiveServerFixture.h"

#include <future>
#include <thread>

#include "common/GroupUserDefaultManager.h"
#include "core/MainQueue.h"
#include "server/routes/DashboardEndpoints.h"
#include "server/sockets/LiveSockets.h"

namespace brennix::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void LiveServerTest::SetUp() {
    CoreTestEnvironment::SetUp();
    master = common::GroupUserDefaultManager::shared().cliToken();
    context = std::make_shared<FakeServerContext>();

    SerialPort portA;
    portA.name = "Port A";
    portA.theme = TerminalTheme::light;
    SerialPort portB;
    portB.name = "Port B";
    portB.mode = SerialMode::file;
    portB.file = "serial1.log";
    portB.theme = TerminalTheme::nord;
    VirtualMachineConfig config;
    config.serialPorts = {portA, portB};
    config.cpuMemory.memorySize = 2048;
    config.display.host = false;
    config.display.width = 1280;
    config.display.height = 800;
    context->configs["vm"] = config;
    context->machines["vm"] = {"W", config.serialPorts, 2};
    vm = std::make_shared<FakeLiveMachine>("W");
    context->live["vm"] = vm;

    VirtualMachineConfig other;
    SerialPort console;
    console.name = "Console";
    other.serialPorts = {console};
    context->configs["My VM"] = other;
    context->machines["My VM"] = {"W2", other.serialPorts, 1};
    myVM = std::make_shared<FakeLiveMachine>("W2");
    context->live["My VM"] = myVM;

    context->library = {"vm", "My VM", "idle"};
    context->states = {{"vm", MachineState::running}, {"My VM", MachineState::running}};
    context->bundles = home() / "bundles";
    std::filesystem::create_directories(*context->bundles / "vm.zelk");
}

void LiveServerTest::TearDown() {
    server.reset();
    pump.reset();
    CoreTestEnvironment::TearDown();
}

void LiveServerTest::startServer(const std::function<void(ServerHooks&)>& adjust) {
    installDashboardEndpoints(hooks, context);
    installLiveSockets(hooks, context, LiveSocketOptions{std::chrono::milliseconds(100)});
    if (adjust) adjust(hooks);
    server = std::make_unique<HTTPServer>(hooks, context);
    pump = std::make_unique<MainQueuePump>(mainQueue);
    server->start(0);
    server->waitForControlQueue();
}

WireResponse LiveServerTest::get(const std::string& target,
                                 const std::vector<std::string>& headers) {
    return parseWireResponse(exchangeBytes(server->boundPort(), getRequest(target, headers)).received);
}

WireResponse LiveServerTest::post(const std::string& target, const std::string& body) {
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    return parseWireResponse(exchangeBytes(server->boundPort(), request).received);
}

std::unique_ptr<WebSocketTestClient> LiveServerTest::open(const std::string& target) {
    return std::make_unique<WebSocketTestClient>(server->boundPort(), target);
}

void LiveServerTest::onMain(const std::function<void()>& work) {
    std::promise<void> done;
    MainQueue::shared().post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace brennix::test
