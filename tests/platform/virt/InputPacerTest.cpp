/*
 * Checks how InputPacer turns pushed batches of input events into steps that are sent one at a
 * time. A batch goes in through push with a completion; take hands out the next step, and finish,
 * given that step and its outcome, returns the batches that ended with it. The caller runs the
 * completions, which here write to the fixture's log. The tests cover the splitting and merging of
 * events, the reordering of key releases, failures, giving up and the capacity.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/virt/InputPacer.h"

namespace brennix {
namespace {

using Axis = InputEvent::Axis;

InputEvent down(const std::string& key) { return InputEvent::key(key, true); }
InputEvent up(const std::string& key) { return InputEvent::key(key, false); }
InputEvent at(Axis axis, int value) { return InputEvent::absolute(axis, value); }

// Takes every waiting step, answering each with `outcome`; the steps' events, and the finished
// batches as "<label> ok" or "<label> failed: <text>" in `log`.
std::vector<std::vector<InputEvent>> drainSteps(InputPacer& pacer, const Outcome& outcome) {
    std::vector<std::vector<InputEvent>> steps;
    // Each step is finished before the next is taken, so at most one is under way. The loop ends
    // because taking a step removes its events from the queue.
    while (pacer.hasStep()) {
        const auto step = pacer.take();
        steps.push_back(step.events);
        for (auto& finished : pacer.finish(step, outcome)) finished.completion(finished.outcome);
    }
    return steps;
}

class InputPacerTest : public ::testing::Test {
protected:
    // The label is captured by value because the completion runs long after this call returns. It
    // writes to the fixture's log, which tests with several cases must clear between them.
    InputPacer::Completion recorder(const std::string& label) {
        return [this, label](const Outcome& outcome) {
            log.push_back(label + (outcome.success ? " ok" : " failed: " + outcome.message));
        };
    }

    std::vector<std::string> log;
};

// A step carries at most one key or button change, so that a press and its release are never sent
// together. Positions do not count as changes: they wait for the next change and travel in front
// of it.
TEST_F(InputPacerTest, EachKeyOrButtonChangeIsAStepOfItsOwnInTheOrderTyped) {
    struct Case {
        const char* name;
        std::vector<std::vector<InputEvent>> batches;
        std::vector<std::vector<InputEvent>> steps;
    };
    // In the folding case x goes 1 then 3 and y goes 2 then 4, so one step holds x 3, y 4 and the
    // release; the older values are dropped, yet their batches still complete.
    const std::vector<Case> cases = {
        {"a press and its release in one batch are two steps",
         {{down("a"), up("a")}},
         {{down("a")}, {up("a")}}},
        {"batches keep their order across steps",
         {{down("shift"), down("h")}, {up("h"), up("shift")}, {down("i"), up("i")}},
         {{down("shift")}, {down("h")}, {up("h")}, {up("shift")}, {down("i")}, {up("i")}}},
        {"a position goes with the change after it",
         {{at(Axis::x, 10), at(Axis::y, 20), InputEvent::button("left", true)},
          {at(Axis::x, 30), InputEvent::button("left", false)}},
         {{at(Axis::x, 10), at(Axis::y, 20), InputEvent::button("left", true)},
          {at(Axis::x, 30), InputEvent::button("left", false)}}},
        {"waiting positions become the newest one per axis",
         {{down("a")},
          {at(Axis::x, 1), at(Axis::y, 2)},
          {at(Axis::x, 3)},
          {at(Axis::y, 4)},
          {up("a")}},
         {{down("a")}, {at(Axis::x, 3), at(Axis::y, 4), up("a")}}},
        {"positions after the last change are a step of their own",
         {{down("a"), at(Axis::x, 5)}},
         {{down("a")}, {at(Axis::x, 5)}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        InputPacer pacer;
        log.clear();
        // Everything is pushed before the first take, because events can be folded or moved just
        // while they wait.
        for (std::size_t index = 0; index < testCase.batches.size(); ++index) {
            pacer.push(testCase.batches[index], recorder(std::to_string(index)));
        }
        EXPECT_EQ(drainSteps(pacer, Outcome::ok()), testCase.steps);
        // Every batch completes once, in the order they came.
        std::vector<std::string> expected;
        for (std::size_t index = 0; index < testCase.batches.size(); ++index) {
            expected.push_back(std::to_string(index) + " ok");
        }
        EXPECT_EQ(log, expected);
        EXPECT_EQ(pacer.waitingEvents(), 0u);
    }
}

// A key release moves forward past unrelated events, up to right behind the last waiting press of
// its key, or to the front if none waits. Releases of modifiers and buttons stay put, since moving
// them would change what the keys or the pointer movements in between mean.
TEST_F(InputPacerTest, AKeysReleaseWaitsOnlyForItsOwnKey) {
    const InputEvent click = InputEvent::button("left", true);
    const InputEvent unclick = InputEvent::button("left", false);
    struct Case {
        const char* name;
        // Pushed and sent before the others arrive.
        std::vector<std::vector<InputEvent>> sent;
        std::vector<std::vector<InputEvent>> waiting;
        std::vector<std::vector<InputEvent>> steps;
    };
    // In the first case a's press is already sent, so its release overtakes b, c and d, while b's
    // release moves up behind b. In the chord case a's release leaves the second batch and lands
    // before the first shift release, so that shift is still held for it.
    const std::vector<Case> cases = {
        {"a release whose press has gone passes everything waiting",
         {{down("a")}},
         {{down("b")}, {down("c")}, {up("b")}, {down("d")}, {up("a")}},
         {{up("a")}, {down("b")}, {up("b")}, {down("c")}, {down("d")}}},
        {"a release whose press waits goes right behind it",
         {},
         {{down("a")}, {down("b")}, {down("c")}, {up("a")}},
         {{down("a")}, {up("a")}, {down("b")}, {down("c")}}},
        {"nor does it pass a repeated press of its own key",
         {{down("a")}},
         {{down("a")}, {down("b")}, {down("a")}, {down("c")}, {up("a")}},
         {{down("a")}, {down("b")}, {down("a")}, {up("a")}, {down("c")}}},
        {"modifier releases keep their place",
         {{down("shift")}},
         {{down("a")}, {up("shift")}, {up("a")}},
         {{down("a")}, {up("a")}, {up("shift")}}},
        {"a release in a chord goes right behind its press, under the modifier",
         {},
         {{down("shift"), down("a"), up("shift")}, {down("shift"), up("a"), up("shift")}},
         {{down("shift")}, {down("a")}, {up("a")}, {up("shift")}, {down("shift")}, {up("shift")}}},
        {"button releases keep their place",
         {{click}},
         {{at(Axis::x, 9)}, {down("a")}, {unclick}},
         {{at(Axis::x, 9), down("a")}, {unclick}}},
        {"waiting positions take the release as their change",
         {{down("a")}},
         {{at(Axis::x, 1)}, {up("a")}, {down("b")}},
         {{at(Axis::x, 1), up("a")}, {down("b")}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        InputPacer pacer;
        log.clear();
        for (const auto& batch : testCase.sent) pacer.push(batch, recorder("sent"));
        // Sends the first batches completely, so that their presses no longer wait when the
        // releases arrive.
        drainSteps(pacer, Outcome::ok());
        for (std::size_t index = 0; index < testCase.waiting.size(); ++index) {
            pacer.push(testCase.waiting[index], recorder(std::to_string(index)));
        }
        EXPECT_EQ(drainSteps(pacer, Outcome::ok()), testCase.steps);
        // Every batch still completes once.
        EXPECT_EQ(log.size(), testCase.sent.size() + testCase.waiting.size());
        EXPECT_EQ(pacer.waitingEvents(), 0u);
    }
}

TEST_F(InputPacerTest, ABatchCompletesWithItsLastStepAndCarriesTheFirstFailure) {
    InputPacer pacer;
    pacer.push({down("a"), up("a")}, recorder("a"));
    pacer.push({down("b"), up("b")}, recorder("b"));
    auto step = pacer.take();
    EXPECT_TRUE(step.changes);
    // The release of a is still waiting, so the batch is not done and its failure is kept for
    // later.
    EXPECT_TRUE(pacer.finish(step, Outcome::failure("first")).empty());
    step = pacer.take();
    // The second failure ends the batch but does not replace the first, which is the outcome
    // handed out.
    for (auto& finished : pacer.finish(step, Outcome::failure("second"))) {
        finished.completion(finished.outcome);
    }
    EXPECT_EQ(log, std::vector<std::string>{"a failed: first"});

    // Giving up hands back what was not finished, the step under way's batch included.
    step = pacer.take();
    const auto abandoned = pacer.abandon();
    EXPECT_FALSE(pacer.hasStep());
    EXPECT_EQ(pacer.waitingEvents(), 0u);
    ASSERT_EQ(abandoned.size(), 1u);
    // The batch was already handed back by abandon. A late answer for its step must return
    // nothing, or its completion could run twice.
    EXPECT_TRUE(pacer.finish(step, Outcome::ok()).empty());
}

// The capacity counts events and not batches. With 3 of 4 places used, one more event fits and two
// do not.
TEST_F(InputPacerTest, WaitingEventsAreBoundedByTheCapacity) {
    InputPacer pacer(4);
    EXPECT_TRUE(pacer.accepts(4));
    EXPECT_FALSE(pacer.accepts(5));
    pacer.push({down("a"), up("a"), down("b")}, recorder("ab"));
    EXPECT_EQ(pacer.waitingEvents(), 3u);
    EXPECT_TRUE(pacer.accepts(1));
    EXPECT_FALSE(pacer.accepts(2));
    // Taking a step makes room; positions folded into a waiting one take none.
    pacer.take();
    EXPECT_TRUE(pacer.accepts(2));
    pacer.push({at(Axis::x, 1)}, recorder("x"));
    pacer.push({at(Axis::x, 2)}, recorder("x"));
    // Two events of the first batch are left and x adds a third. The second x replaces the first
    // instead of adding a fourth.
    EXPECT_EQ(pacer.waitingEvents(), 3u);
}

}  // namespace
}  // namespace brennix
