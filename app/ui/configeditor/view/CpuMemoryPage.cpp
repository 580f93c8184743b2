/*
 * Builds its rows from the configuration once, in the constructor, and writes each change straight
 * back through edit(). Whether there is a balloon switch is settled by the guest system at that
 * moment.
 */
#include "ui/configeditor/view/CpuMemoryPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <algorithm>
#include <thread>

namespace brennix {

int CpuMemoryPage::hostProcessorCount() {
    // hardware_concurrency() returns 0 when the count cannot be determined; that becomes 1 here.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

CpuMemoryPage::CpuMemoryPage(ConfigEditorModel& model, int processorCount, QWidget* parent)
    : ConfigPage(model, parent), processors_(new QComboBox(this)) {
    const auto& cpuMemory = config().cpuMemory;
    for (int count = 1; count <= std::max(1, processorCount); ++count) {
        processors_->addItem(QString::number(count), count);
    }
    // A stored count outside the host's range shows no choice until one is picked.
    processors_->setCurrentIndex(processors_->findData(static_cast<int>(cpuMemory.cpuCount)));
    processors_->setFixedWidth(75);
    // activated fires for a choice made by the person, not for setCurrentIndex(). A stored count
    // of 16 on a host with 8 processors therefore stays 16 in the model until another count is
    // picked.
    connect(processors_, &QComboBox::activated, this, [this](int index) {
        const int count = processors_->itemData(index).toInt();
        edit([count](VirtualMachineConfig& c) { c.cpuMemory.cpuCount = count; });
    });
    addRow(tr("Processors"), processors_);

    memory_ = new IntegerStepperField(cpuMemory.memorySize, kMemoryMinimum, kMemoryMaximum,
                                      kMemoryStep, this);
    connect(memory_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        edit([value](VirtualMachineConfig& c) { c.cpuMemory.memorySize = value; });
    });
    addRow(tr("Memory (MB)"), memory_);

    if (config().general.os == OperatingSystem::linux) {
        addRow(tr("Memory Balloon"), makeSwitch(cpuMemory.memoryBalloon, [this](bool on) {
                   edit([on](VirtualMachineConfig& c) { c.cpuMemory.memoryBalloon = on; });
               }));
    }
}

}  // namespace brennix
