#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/UUID.h"
#include "library/LibraryTestFixture.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"

namespace brennix::test {

// A parent, its linked clone and the clone's own clone (the grandchild), each listed.
class FamilyTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        parent = writeMachine("parent");
        clone = writeMachine("clone");
        grandchild = writeMachine("grandchild");
        linkClone(parent, clone);
        linkClone(clone, grandchild);
        makeLibrary();
    }

    // Writes the clone's "origin.json" and appends its record to the parent's ledger; the
    // record lists `diskIds` and the origin names them (absent: every disk is inherited).
    void linkClone(const VirtualMachineConfig& from, const VirtualMachineConfig& to,
                   const std::optional<std::vector<common::UUID>>& diskIds = std::nullopt) {
        const std::string fromName = from.general.name;
        const std::string toName = to.general.name;
        LinkedCloneOrigin origin{from.general.id, fromName, common::UUID::random(),
                                 std::chrono::system_clock::now(), diskIds};
        writeText(bundle(toName) / "origin.json", origin.toJSONText());
        LinkedCloneLedger ledger;
        const auto ledgerPath = bundle(fromName) / "linked-clones.json";
        if (std::filesystem::exists(ledgerPath)) {
            ledger = LinkedCloneLedger::fromJSONText(readText(ledgerPath));
        }
        ledger.clones.push_back({to.general.id, toName, origin.forkCheckpointId,
                                 diskIds.value_or(std::vector<common::UUID>{}),
                                 origin.createdDate});
        writeText(ledgerPath, ledger.toJSONText());
    }

    LinkedCloneLedger ledgerOf(const std::string& name) {
        return LinkedCloneLedger::fromJSONText(readText(bundle(name) / "linked-clones.json"));
    }

    VirtualMachineConfig parent;
    VirtualMachineConfig clone;
    VirtualMachineConfig grandchild;
};

}  // namespace brennix::test
