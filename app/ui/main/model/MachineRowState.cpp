/*
 * Assembles what a row or card shows for one machine and finds its next scheduled start or
 * shutdown. The library is asked in turn for the configuration, pictures, clone record and run
 * state, and the answers are copied into one value. A configuration that does not read still
 * yields a row, with the reason in place of the description. The state flags are filled in before
 * the controls, which are chosen from them.
 */
#include "ui/main/model/MachineRowState.h"

#include <QDateTime>
#include <QTime>
#include <array>

#include "core/Color.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/ConfigUnreadable.h"
#include "model/MachineState.h"
#include "runtime/HeadlessRunner.h"
#include "runtime/VirtualMachineManager.h"
#include "ui/main/model/SchedulePlanner.h"

namespace brennix {

namespace {

// Indexed by Qt's day of the week minus one, so Monday has to stay first.
constexpr std::array<const char*, 7> kShortDayNames{"Mon", "Tue", "Wed", "Thu",
                                                    "Fri", "Sat", "Sun"};

// The instant of a schedule's time text on `day` in local time, read as the day plan reads it;
// none for a text that is no time.
std::optional<QDateTime> scheduleInstant(const QDate& day, const std::string& text) {
    // Noon keeps the reference on `day` whatever the zone's offset.
    return parseScheduleTime(text, QDateTime(day, QTime(12, 0), Qt::LocalTime));
}

std::string joinedDetails(const VMExtras& extras) {
    std::string line;
    for (const std::string* text : {&extras.cpu, &extras.ram, &extras.disk, &extras.ip}) {
        if (text->empty()) continue;
        if (!line.empty()) line += " \u00b7 ";
        line += *text;
    }
    return line;
}

}  // namespace

std::string machineIconName(const std::string& assetName, bool dark) {
    return dark && assetName == "mac" ? "mac-white" : assetName;
}

const char* scheduleMarkSymbol(ScheduleAction action) {
    return action == ScheduleAction::start ? "play.fill" : "stop.fill";
}

std::optional<NextScheduleEvent> nextScheduledEvent(const Schedule& schedule,
                                                    std::chrono::system_clock::time_point now) {
    if (!schedule.enabled || schedule.days.empty()) return std::nullopt;
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const QDateTime current = QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::LocalTime);
    const auto scheduledOn = [&](int dayNumber) {
        return std::find(schedule.days.begin(), schedule.days.end(), dayNumber) !=
               schedule.days.end();
    };
    // Offsets 0 to 6 meet each weekday once. The same weekday a week ahead is not reached: with
    // Monday as the only day and 08:00 as the only time, Monday at 09:00 gives none.
    for (int offset = 0; offset < 7; ++offset) {
        const QDate day = current.date().addDays(offset);
        if (!day.isValid()) continue;
        const int dayNumber = day.dayOfWeek();  // 1 = Monday … 7 = Sunday
        if (!scheduledOn(dayNumber)) continue;
        const std::string label = offset == 0 ? "Today" : kShortDayNames[dayNumber - 1];
        // An empty text means that this half of the schedule is not set, and it is not parsed.
        const auto start = schedule.startTime.empty()
                               ? std::nullopt
                               : scheduleInstant(day, schedule.startTime);
        const auto shutdown = schedule.shutdownTime.empty()
                                  ? std::nullopt
                                  : scheduleInstant(day, schedule.shutdownTime);
        // Today's start is passed over once today's shutdown has passed, as the day plan does.
        const bool startPassedOver = offset == 0 && shutdown && *shutdown <= current;
        // The comparison is strict, so an event due at this very instant no longer counts as next.
        // With a start at 08:00 and a shutdown at 18:00, 07:00 gives the start, 10:00 gives "Today
        // 18:00", and 19:00 moves on to the next scheduled day.
        if (start && *start > current && !startPassedOver) {
            return NextScheduleEvent{ScheduleAction::start,
                                     label + " " + std::string(schedule.startTime)};
        }
        if (shutdown && *shutdown > current) {
            return NextScheduleEvent{ScheduleAction::shutdown,
                                     label + " " + std::string(schedule.shutdownTime)};
        }
    }
    return std::nullopt;
}

MachineRowState makeMachineRowState(BrennixManager& library, const std::string& name,
                                    const VMExtras* extras, const RowSettings& settings,
                                    std::chrono::system_clock::time_point now) {
    MachineRowState row;
    row.name = name;
    // Built again once the configurations being read are in.
    const BrennixManager::ShowingWithoutWaiting showing;
    const auto read = library.configRead(name, true);
    // Points into `read`, which therefore has to outlive every use of `config` below; null stands
    // for a configuration that gave no value.
    const VirtualMachineConfig* config = read ? &*read : nullptr;

    row.thumbnail = library.thumbnail(name);
    const auto bundle = library.bundleURL(name);
    if (bundle) row.bundleIcon = library.bundleIcon(*bundle);
    // A missing disk image stops every start: it is named whether or not extras are shown.
    if (config && bundle) {
        for (const auto& image : missingDiskImages(library, config->disks, *bundle)) {
            row.missingPaths.push_back(image.string() + " (disk image)");
        }
    }
    row.iconName = machineIconName(library.osIconName(name), settings.dark);

    // Without the configuration, whether it is a favourite is not known: no star.
    row.showStar = settings.favorites && config != nullptr;
    row.starColumn = settings.favorites;
    row.favorite = config && config->favorite;
    row.starTooltip = row.favorite ? "Remove from Favorites" : "Add to Favorites";
    row.showTag = settings.tagColors;
    // A tag text that does not parse as a colour is dropped here, so the row can draw whatever
    // tagColor holds.
    if (config && config->tagColor && Color::fromHex(*config->tagColor)) {
        row.tagColor = std::string(*config->tagColor);
    }
    if (config) {
        row.tooltip = config->general.descr;
    } else {
        // A configuration that does not read says so on the row, and why (its file named)
        // where its description would be.
        row.tooltip = configUnreadableLine(read.failure());
        row.configUnreadable = configUnreadableTitle(read.failure());
    }

    row.schedulerEnabled = settings.schedulerEnabled;
    // Worked out even when the scheduler is off; the setting travels beside it in the row.
    if (config) row.nextEvent = nextScheduledEvent(config->schedule, now);
    if (extras != nullptr) {
        if (settings.showExtraDetails) {
            row.detailsLine = joinedDetails(*extras);
            row.diskText = extras->disk;
        }
        // The warnings are taken whether or not the extra details are shown.
        row.diskWarning = extras->diskWarning;
        row.missingPaths.insert(row.missingPaths.end(), extras->missingPaths.begin(),
                                extras->missingPaths.end());
    }

    if (settings.linkedClones) {
        // Three outcomes: a record that does not read gives the problem text, no record leaves
        // both fields empty, and a record gives the parent's present name, or the recorded one
        // when the library finds none for its id.
        const auto origin = library.linkedCloneOrigin(name);
        if (!origin) {
            row.cloneRecordProblem = origin.message();
        } else if (const auto& record = *origin) {
            row.cloneParent =
                library.nameForId(record->parentId, record->parentName).value_or(record->parentName);
        }
    }

    row.machineState = int(library.machineState(name));
    row.running = row.machineState == int(MachineState::running);
    row.paused = row.machineState == int(MachineState::paused);
    row.locked = library.isLocked(name);
    row.suspended = library.hasSuspendState(name);

    if (auto handle = library.virtualMachine(name)) {
        // `handle` stays in scope for the whole block, which keeps the manager alive while its
        // fields are read.
        if (auto* manager = dynamic_cast<VirtualMachineManager*>(handle.get())) {
            const bool runnerAlive = !manager->virtualMachineHeadless.expired();
            if (manager->installProgress) {
                // The list asks for more than the card: a live headless runner with
                // headlessBackground off shows its progress on the card but not in the list.
                if (manager->background || (manager->headlessBackground && runnerAlive)) {
                    row.listInstallProgress = manager->installProgress;
                }
                if (manager->background || runnerAlive) {
                    row.cardInstallProgress = manager->installProgress;
                }
            }
        }
    }

    // Running wins over locked, and locked over start, so a locked machine offers only the unlock
    // control.
    if (row.running) {
        if (row.listInstallProgress) row.listControls.push_back(RowControl::installing);
        row.listControls.push_back(RowControl::stop);
        row.listControls.push_back(RowControl::shutdown);
        row.cardControls = {RowControl::shutdown, RowControl::stop};
    } else if (row.locked) {
        row.listControls = {RowControl::unlock};
        row.cardControls = {RowControl::unlock};
    } else {
        if (row.suspended) row.listControls.push_back(RowControl::suspendedSymbol);
        if (row.paused) row.listControls.push_back(RowControl::pausedSymbol);
        row.listControls.push_back(RowControl::start);
        row.cardControls = {RowControl::start};
    }
    // Keeps the list's progress in step with its `installing` control, which is added only while
    // running; the card's progress is kept.
    if (!row.running) row.listInstallProgress.reset();
    // Independent of the branch above: a machine both locked and suspended shows the suspended
    // symbol on its card, though its list controls hold only unlock.
    if (row.suspended) row.cardSymbols.push_back(RowControl::suspendedSymbol);
    if (row.paused) row.cardSymbols.push_back(RowControl::pausedSymbol);
    return row;
}

}  // namespace brennix
