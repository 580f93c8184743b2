/*
 * Tests listing, attaching and detaching USB devices for a machine against a fake passthrough that
 * records requests and leaves their completions to the test. List and parameter checks go through
 * call(), which runs the whole route; the timing tests call the attach and detach handlers
 * directly on a fake connection. A request passes the handler's checks, reaches the fake as a text
 * record plus a stored completion, and is answered when the test runs that completion or moves
 * mainQueue past the time limit. The fake never changes its device lists, so indices stay the same
 * after a successful attach or detach.
 */
#include <gtest/gtest.h>

#include "MachineRouteTestSupport.h"
#include "server/routes/USBPassthroughAccess.h"
#include "server/routes/VMUSBRoutes.h"

namespace brennix::test {
namespace {

// Passthrough whose accessories and machines the test sets; it keeps the completions so the
// test decides when and how they run.
class FakeUSBPassthrough : public USBPassthroughAccess {
public:
    bool isUsable = true;
    std::vector<USBAccessory> accessories;
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> attached;
    // Grows in step with completions: the request at position i is finished by calling
    // completions[i].
    std::vector<std::string> requests;
    std::vector<std::function<void(bool)>> completions;

    bool usable() const override { return isUsable; }
    std::vector<USBAccessory> availableDevices() const override { return accessories; }
    std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>> machines() const override {
        return attached;
    }
    void attach(const std::string& machine, const USBAccessory& accessory,
                std::function<void(bool)> completion) override {
        // Records the registry ID rather than the list index, so a test can tell that the handler
        // turned index 0 into accessory 100.
        requests.push_back("attach " + machine + " " + std::to_string(accessory.registryID));
        completions.push_back(std::move(completion));
    }
    void detach(const std::string& machine, std::size_t index,
                std::function<void(bool)> completion) override {
        // Here the index is the position in the machine's own attached list, not in the
        // accessories.
        requests.push_back("detach " + machine + " " + std::to_string(index));
        completions.push_back(std::move(completion));
    }
};

class VMUSBRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        // Stick (200) is held by "a" and Camera (300) by "b", which leaves Keyboard free. Gone
        // (999) is held by "b" but matches no accessory, which covers a device that is attached
        // yet no longer listed.
        usb->accessories = {{100, "Keyboard"}, {200, "Stick"}, {300, "Camera"}};
        usb->attached = {{"a", {{"Stick", 200}}}, {"b", {{"Camera", 300}, {"Gone", 999}}}};
    }

    // Attach and detach as the dispatcher calls them, on a connection whose handler lives on.
    void attach(std::optional<std::string> name, std::optional<std::string> index) {
        // A fresh connection for each request, so replies() never mixes in answers to an earlier
        // one.
        wire = std::make_shared<FakeConnection>();
        handleVMUSBAttach(*usb, name, index, {wire, HTTPRequestHead{}, handler});
    }
    void detach(std::optional<std::string> name, std::optional<std::string> index) {
        wire = std::make_shared<FakeConnection>();
        handleVMUSBDetach(*usb, name, index, {wire, HTTPRequestHead{}, handler});
    }

    // The replies written so far on the last attach's or detach's connection.
    std::vector<nlohmann::json> replies() {
        std::vector<nlohmann::json> parsed;
        for (const auto& response : wire->responses()) {
            EXPECT_EQ(response.status, 200u);
            // With exceptions off, a body that is not JSON becomes a discarded value, and the test
            // fails on its comparison instead of throwing.
            parsed.push_back(nlohmann::json::parse(response.body, nullptr, false));
        }
        return parsed;
    }

    std::shared_ptr<USBPassthroughAccess> usbPassthrough() override { return usb; }

    std::shared_ptr<FakeUSBPassthrough> usb = std::make_shared<FakeUSBPassthrough>();
    // The fixture holds this strong reference while requests are pending; dropping it is how a
    // test plays a closed connection.
    std::shared_ptr<RequestHandler> handler = std::make_shared<RequestHandler>(hooks);
    std::shared_ptr<FakeConnection> wire;
};

TEST_F(VMUSBRoutesTest, ListSeparatesFreeAttachedAndUsedDevices) {
    // Available and in-use entries keep their index in the full accessory list, so Camera is 2
    // though it is the only entry; attached entries are numbered within the machine, so Stick is 0
    // there and not 1. Gone is missing from inUse because no accessory has ID 999.
    EXPECT_EQ(call("/vm/usb/list?name=a"), nlohmann::json::parse(R"({"result":"success",
        "available":[{"index":0,"name":"Keyboard","registryID":100}],
        "attached":[{"index":0,"name":"Stick","registryID":200}],
        "inUse":[{"index":2,"name":"Camera","registryID":300,"usedBy":"b"}]})"));
    // An attached device without a registry ID is listed with 0.
    usb->attached.push_back({"c", {{"Loose", std::nullopt}}});
    EXPECT_EQ(call("/vm/usb/list?name=c")["attached"],
              nlohmann::json::parse(R"([{"index":0,"name":"Loose","registryID":0}])"));
    EXPECT_EQ(call("/vm/usb/list?name=nosuch"), error("VM 'nosuch' is not running"));
    EXPECT_EQ(call("/vm/usb/list"), error("Missing name parameter"));
}

TEST_F(VMUSBRoutesTest, WithoutPassthroughEveryRouteRefuses) {
    usb->isUsable = false;
    // Parameter errors win over the turned-off error. In the next call "alpha" is not a listed
    // machine either, and the bad index is still what gets reported.
    EXPECT_EQ(call("/vm/usb/list"), error("Missing name parameter"));
    EXPECT_EQ(call("/vm/usb/attach?name=alpha&index=x"),
              error("Missing or invalid index parameter"));
    for (const std::string uri : {"/vm/usb/list?name=a", "/vm/usb/attach?name=a&index=0",
                                  "/vm/usb/detach?name=a&index=0"}) {
        EXPECT_EQ(call(uri), error("USB passthrough is turned off in Settings > Advanced")) << uri;
    }
    EXPECT_TRUE(usb->requests.empty());
}

TEST_F(VMUSBRoutesTest, AttachAndDetachAnswerFromTheCompletion) {
    attach("a", "0");
    EXPECT_TRUE(replies().empty());
    ASSERT_EQ(usb->requests, std::vector<std::string>{"attach a 100"});
    usb->completions[0](true);
    EXPECT_EQ(replies(),
              std::vector<nlohmann::json>{success("USB device 'Keyboard' attached to 'a'")});
    // The time-out that follows writes nothing more.
    mainQueue.advance(std::chrono::seconds(31));
    EXPECT_EQ(replies().size(), 1u);

    // A leading plus sign is accepted, so "+1" selects the second device of "b". Its name in the
    // answer has to come from the attached list, as no accessory is called Gone.
    detach("b", "+1");
    ASSERT_EQ(usb->requests.back(), "detach b 1");
    usb->completions.back()(false);
    EXPECT_EQ(replies(), std::vector<nlohmann::json>{error("Failed to detach USB device 'Gone'")});
    detach("b", "0");
    usb->completions.back()(true);
    EXPECT_EQ(replies(),
              std::vector<nlohmann::json>{success("USB device 'Camera' detached from 'b'")});
}

TEST_F(VMUSBRoutesTest, APendingRequestIsAnsweredAfterThirtySeconds) {
    attach("a", "0");
    mainQueue.advance(std::chrono::seconds(29));
    EXPECT_TRUE(replies().empty());
    // 29 seconds plus this one reach the limit of 30 exactly, and the request is then answered as
    // failed.
    mainQueue.advance(std::chrono::seconds(1));
    EXPECT_EQ(replies(),
              std::vector<nlohmann::json>{error("Failed to attach USB device 'Keyboard'")});
    // A completion that comes after the time-out, even a successful one, must not write a second
    // reply.
    usb->completions[0](true);
    EXPECT_EQ(replies().size(), 1u);
}

TEST_F(VMUSBRoutesTest, RefusalsAreWrittenAtOnce) {
    struct Case {
        bool isAttach;
        std::optional<std::string> name;
        std::optional<std::string> index;
        std::string message;
    };
    // "1.0" is not a whole number and fails as a parameter, while "-1" parses and fails the range
    // check. With three accessories, 3 is the first attach index out of range; "a" holds one
    // device, so its first bad detach index is 1. Index 2 is Camera, ID 300, which "b" holds.
    const std::vector<Case> cases{
        {true, std::nullopt, "0", "Missing name parameter"},
        {true, "", "0", "Missing name parameter"},
        {true, "a", std::nullopt, "Missing or invalid index parameter"},
        {true, "a", "1.0", "Missing or invalid index parameter"},
        {true, "nosuch", "0", "VM 'nosuch' is not running"},
        {true, "a", "-1", "Device index -1 out of range"},
        {true, "a", "3", "Device index 3 out of range"},
        {true, "a", "2", "USB device 'Camera' is already attached to VM 'b'"},
        {false, "a", "1", "Device index 1 out of range"},
    };
    for (const auto& c : cases) {
        if (c.isAttach) {
            attach(c.name, c.index);
        } else {
            detach(c.name, c.index);
        }
        EXPECT_EQ(replies(), std::vector<nlohmann::json>{error(c.message)}) << c.message;
    }
    // None of the refused cases got as far as the passthrough.
    EXPECT_TRUE(usb->requests.empty());
    // A machine may ask for a device it holds already; the manager decides.
    attach("a", "1");
    EXPECT_EQ(usb->requests, std::vector<std::string>{"attach a 200"});
    // Without a registered main view the machine counts as not running, although the fake still
    // lists "a" with its device.
    unregisterMainView();
    detach("a", "0");
    EXPECT_EQ(replies(), std::vector<nlohmann::json>{error("VM 'a' is not running")});
}

TEST_F(VMUSBRoutesTest, AClosedConnectionGetsNoReply) {
    attach("a", "0");
    // The pending request does not keep the handler alive, so after this neither the completion
    // nor the time-out has one to answer through.
    handler.reset();
    usb->completions[0](true);
    mainQueue.advance(std::chrono::seconds(31));
    EXPECT_TRUE(replies().empty());
    std::weak_ptr<RequestHandler> gone;
    // Even a refusal that would be written at once, here for the missing name, is dropped when the
    // handler has expired.
    handleVMUSBAttach(*usb, std::nullopt, std::nullopt, {wire, {}, gone});
    EXPECT_TRUE(replies().empty());
}

}  // namespace
}  // namespace brennix::test
