#pragma once

#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;

namespace brennix {

// "CPU & Memory": processors up to the host's count, memory in MB with a 256 MB stepper, and
// the memory balloon for Linux guests.
class CpuMemoryPage : public ConfigPage {
    Q_OBJECT
public:
    static constexpr std::int64_t kMemoryStep = 256;
    static constexpr std::int64_t kMemoryMinimum = 256;
    static constexpr std::int64_t kMemoryMaximum = 65536;

    // `processorCount`: the host's processors (at least 1 is offered).
    CpuMemoryPage(ConfigEditorModel& model, int processorCount, QWidget* parent = nullptr);

    QComboBox* processors() const { return processors_; }
    IntegerStepperField* memory() const { return memory_; }

    // The host's processor count, at least 1.
    static int hostProcessorCount();

private:
    QComboBox* processors_;
    IntegerStepperField* memory_;
};

}  // namespace brennix
